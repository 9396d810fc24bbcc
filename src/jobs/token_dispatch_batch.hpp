// Delivers pending prepayment top-up tokens to their active meters, for the
// whole fleet or one ESCO, several at a time; ends each pass with a count of
// successful pushes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_frame.hpp"
#include "jobs/run_options.hpp"
#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// TOKEN_CLAIM_STALE_SECONDS: 0 to a week.
inline constexpr std::int64_t kMaxClaimStaleSeconds = 7 * 86400;

struct TokenDispatchSettings : ServiceSettings {
  std::int64_t max_parallel_jobs = 5;
  std::int64_t token_claim_stale_seconds = 3600;  // TOKEN_CLAIM_STALE_SECONDS
  static TokenDispatchSettings from_env();        // ValueError for a malformed MAX_PARALLEL_JOBS
};

// When the push of a top-up in pushing_token or unconfirmed_token_push was
// claimed, from the claim mark in its notes; none without one.
std::optional<std::chrono::sys_seconds> claimed_at(const util::Row& topup);

// How long after its claim a push may still reach the meter: the call's
// deadline (MEDIATOR_DEADLINE_SECONDS) plus kPushSettleMargin for a mediator
// that carries on after the caller gave up, and never less than
// TOKEN_CLAIM_STALE_SECONDS. Until then a meter's "not accepted" proves
// nothing.
inline constexpr std::chrono::seconds kPushSettleMargin{300};
std::chrono::seconds push_settle_time(std::chrono::seconds claim_stale, std::chrono::milliseconds deadline);

class TokenDispatchBatchJob {
 public:
  // Ends the program with 2 to 5 when a setting is missing.
  explicit TokenDispatchBatchJob(TokenDispatchSettings settings, std::optional<std::string> esco = std::nullopt,
                                 RunOptions run = {});

  // One pass over the unused top-ups in `status`; 10 when the ESCO is unknown.
  void run(const std::string& status = "wait_token_push");
  bool run_job(const util::Row& topup);

  // The reconcile run: asks each meter whether it holds the token of a
  // top-up in unconfirmed_token_push or pushing_token whose claim is older
  // than push_settle_time (or that has no claim mark), and records what it
  // says: token_pushed ("confirmed by the meter") or failed_token_push
  // ("meter has not accepted the token", pushed again by the next run). A
  // failed check leaves the top-up as it is; a mediator without the check
  // (UNIMPLEMENTED) ends the run with 1.
  void reconcile();
  bool reconcile_job(const util::Row& topup);
  // Top-ups in `status` not yet used; none: no meter filter; a list (even
  // an empty one): only those meters.
  util::Response _get_topups_query(const std::string& status,
                                   const std::optional<std::vector<util::Row>>& meters = std::nullopt);

 private:
  // Once per job: top-ups a crashed run left claimed, or whose push outcome
  // is unknown, are listed for an operator and never pushed again here.
  void report_awaiting_check(const std::optional<std::vector<util::Row>>& meters);
  // The ESCO's supply meters with --esco (10 when the ESCO is unknown); none
  // without.
  std::optional<std::vector<util::Row>> esco_supply_meters();

  TokenDispatchSettings settings_;
  bool awaiting_check_reported_ = false;
  std::atomic<bool> token_status_missing_{false};  // the mediator answered TokenStatus UNIMPLEMENTED
  util::Logger log_;
  std::optional<std::string> esco_;
  std::optional<util::Client> flows_supabase_;
  std::optional<util::Client> backend_supabase_;
  RunOptions run_;
};

}  // namespace meterops::jobs
