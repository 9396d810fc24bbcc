// Pushes one top-up's token to its meter, at most once across every run that
// may overlap: the top-up is claimed with a conditional status update before
// the mediator is called, and the outcome is recorded only on the claimed row.
//
// Statuses a top-up moves through:
//   wait_token_push | failed_token_push  --claim-->  pushing_token
//   pushing_token  --meter took it-->              token_pushed (used_at set)
//   pushing_token  --meter already had it-->       token_pushed ("meter reports the token already used")
//   pushing_token  --refused before the meter-->   failed_token_push (retried)
//   pushing_token  --outcome unknown-->            unconfirmed_token_push
// A top-up left in pushing_token (a run that died) or unconfirmed_token_push
// is never pushed again: the reconcile run asks the meter whether it has the
// token, once no push of it can still arrive. The claim writes a mark
// ("claimed at <time> by <host>/<pid>/<run>") into notes, so a run
// recognises its own claim when reading a row back; an unknown outcome keeps
// it after the failure ("<failure>; claimed at ...").
#pragma once

#include <optional>
#include <string>

#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

struct PushTopupTokenOptions {
  std::string topup_id;
  std::string meter_id;
  std::string serial;
  std::string token;  // empty when the top-up has none
  std::string mediator_address;
};

// Statuses this job reads and writes on `topups`.
inline constexpr const char* kWaitTokenPush = "wait_token_push";
inline constexpr const char* kFailedTokenPush = "failed_token_push";
inline constexpr const char* kPushingToken = "pushing_token";
inline constexpr const char* kTokenPushed = "token_pushed";
inline constexpr const char* kUnconfirmedTokenPush = "unconfirmed_token_push";

// Mediator statuses that prove the push was refused before it could reach the
// meter (a known failure, retried).
bool refused_before_meter(const std::string& status_name);
// Mediator statuses after which the meter may or may not have taken the
// token: every failure that is not a refusal before the meter, nor
// ALREADY_EXISTS (the meter has it).
bool outcome_unknown(const std::string& status_name);

// "<host>/<pid>/<run id>": who this run is, the same for every claim it makes.
const std::string& claimant();
// The notes a claim writes: "claimed at <UTC ISO time> by <claimant()>".
std::string claim_mark();

class PushTopupTokenJob {
 public:
  // `supabase` is the customer back-end client (schema homeportal).
  PushTopupTokenJob(PushTopupTokenOptions options, util::Client supabase);

  // True when the meter took the token and the top-up was recorded as
  // pushed. False when another run holds the top-up, the top-up has no
  // token, the mediator refused, the outcome is unknown, or the record found
  // the top-up changed under it. A database failure propagates (a claimed
  // top-up then stays in pushing_token, never pushed twice).
  bool push();

 private:
  bool claim();
  bool record(const util::Row& values);
  // The row as the database has it now; none when it is gone.
  std::optional<util::Row> read_back();
  // True when `row` carries this job's claim.
  bool ours(const util::Row& row) const;
  // The notes of an unknown outcome: the failure, then the claim mark, so
  // the reconcile run knows when the push went out.
  std::string unconfirmed_note(const std::string& failure) const;

  PushTopupTokenOptions o_;
  util::Client supabase_;
  util::Logger log_;
  std::string mark_;  // this job's claim mark
};

}  // namespace meterops::jobs
