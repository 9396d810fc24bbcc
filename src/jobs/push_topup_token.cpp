/*
 * Sends one top-up's token through the mediator in three steps: claim, call, record. push() first
 * checks that the mediator connects, then claim() moves the row to pushing_token with a mark
 * naming this run, then the token is sent and record() writes the outcome only on a row that still
 * carries that mark. When a write's answer is lost, claim() and record() call read_back() and
 * decide from the row as stored, instead of guessing. claim() sets mark_, and ours(), record() and
 * unconfirmed_note() read it, so claim() must run before any of them.
 */
#include "jobs/push_topup_token.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "mediator/api_prepay.hpp"
#include "util/errors.hpp"
#include "engine/outage.hpp"
#include "util/process_id.hpp"
#include "util/text.hpp"
#include "vantor/codec/epoch.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.push_topup_token")

std::string now_iso() {
  return vantor::codec::format_iso_utc(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

// The set is built once, on the first call, and matching is exact and case-sensitive: "NOT_FOUND"
// gives true, while "not_found" or "UNAVAILABLE" give false.
bool refused_before_meter(const std::string& status_name) {
  static const std::set<std::string> refusals = {"INVALID_ARGUMENT", "NOT_FOUND",         "FAILED_PRECONDITION",
                                                 "OUT_OF_RANGE",     "PERMISSION_DENIED", "UNAUTHENTICATED",
                                                 "UNIMPLEMENTED",    "RESOURCE_EXHAUSTED"};
  return refusals.count(status_name) > 0;
}

bool outcome_unknown(const std::string& status_name) {
  // Any name outside the refusal set, ALREADY_EXISTS and OK counts as unknown. For example,
  // UNAVAILABLE and DEADLINE_EXCEEDED give true, and so would a status name this code does not
  // list.
  return !refused_before_meter(status_name) && status_name != "ALREADY_EXISTS" && status_name != "OK";
}

const std::string& claimant() {
  // The static is initialised once per process, so every claim mark of this run names the same
  // claimant.
  static const std::string who = [] {
    char host[256] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when truncated. On failure or an empty name, "unknown-host" stands in.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown-host");
    return util::valid_utf8(host) + "/" + std::to_string(::getpid()) + "/" + util::process_token();
  }();
  return who;
}

// The time is taken anew on each call, at microsecond precision, so two claims by one process
// differ in their time part.
std::string claim_mark() { return "claimed at " + now_iso() + " by " + claimant(); }

PushTopupTokenJob::PushTopupTokenJob(PushTopupTokenOptions options, util::Client supabase)
    : o_(std::move(options)), supabase_(std::move(supabase)) {
  // The fields are bound once, so every log line of this job carries the top-up, meter, serial and
  // mediator.
  log_ = logger().bind({{"topup_id", o_.topup_id},
                        {"meter_id", o_.meter_id},
                        {"serial", o_.serial},
                        {"mediator_address", o_.mediator_address}});
}

std::optional<util::Row> PushTopupTokenJob::read_back() {
  // Reads only the columns that ours() and record() compare. Filtering on id yields at most the
  // one top-up.
  auto rows =
      util::as_list(supabase_.table("topups").select("id, status, notes, used_at").eq("id", o_.topup_id).execute());
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

bool PushTopupTokenJob::ours(const util::Row& row) const {
  // Both fields must match. Every claim writes the same status, so only the mark tells this run's
  // claim apart from another run's. A missing field defaults to an empty Row, which never equals
  // the mark.
  return row.value("status", util::Row()) == kPushingToken && row.value("notes", util::Row()) == mark_;
}

bool PushTopupTokenJob::claim() {
  // mark_ is set before the write, so a read-back after a lost answer has something to compare
  // with.
  mark_ = claim_mark();
  util::Response claimed;
  try {
    // The update applies only to a row in wait_token_push or failed_token_push with no used_at. A
    // row that is pushing, pushed or unconfirmed matches nothing, and the update returns no rows.
    claimed = supabase_.table("topups")
                  .update({{"status", kPushingToken}, {"notes", mark_}})
                  .eq("id", o_.topup_id)
                  .in_("status", {kWaitTokenPush, kFailedTokenPush})
                  .is_("used_at", "null")
                  .execute();
  } catch (const std::exception& e) {
    // The claim may have reached the database with its answer lost: the row
    // tells, never a guess.
    auto row = read_back();
    if (row && ours(*row)) {
      log_.info("Topup " + o_.topup_id + " claim confirmed by reading it back",
                {{"error", util::describe_exception(e)}});
      return true;
    }
    log_.warning("Topup " + o_.topup_id + " not claimed; left for the next run",
                 {{"error", util::describe_exception(e)}});
    return false;
  }
  // An empty result means the conditional filter matched no row, so nothing was claimed.
  if (util::as_list(claimed).empty()) {
    log_.info("Topup " + o_.topup_id + " is already being pushed");
    return false;
  }
  return true;
}

bool PushTopupTokenJob::record(const util::Row& values) {
  // Each write also requires pushing_token and this job's mark, so once another process has
  // changed the row, nothing is written.
  auto update = [&] {
    return util::as_list(supabase_.table("topups")
                             .update(values)
                             .eq("id", o_.topup_id)
                             .eq("status", kPushingToken)
                             .eq("notes", mark_)
                             .execute());
  };
  std::vector<util::Row> changed;
  try {
    changed = update();
  } catch (const std::exception& e) {
    // Applied with the answer lost, or not applied: read the row back.
    auto row = read_back();
    // A row that already holds the status being written is taken as this write having landed.
    if (row && row->value("status", util::Row()) == values["status"]) {
      log_.info("Topup " + o_.topup_id + " outcome confirmed by reading it back", {{"outcome", values["status"]}});
      return true;
    }
    // If the row is gone or no longer carries this claim, the original error is rethrown, because
    // a repeat could not match.
    if (!row || !ours(*row)) throw;
    changed = update();  // still our claim: the conditional write is safe to repeat
  }
  // Zero changed rows means the row left this claim after claim() took it. The outcome is dropped
  // and the caller gets false.
  if (changed.empty()) {
    log_.warning("Topup " + o_.topup_id + " changed while its token was pushed; outcome not recorded",
                 {{"outcome", values["status"]}});
    return false;
  }
  return true;
}

// Example result: "<code>: <message>; claimed at <time> by <host>/<pid>/<run>".
std::string PushTopupTokenJob::unconfirmed_note(const std::string& failure) const { return failure + "; " + mark_; }

bool PushTopupTokenJob::push() {
  // Built before the claim: a bad address fails without touching the top-up.
  mediator::VantorPrepayAPI api(o_.mediator_address);
  // A mediator that cannot be reached would turn the claim into an unknown
  // outcome; the top-up waits for the next run instead.
  if (!api.wait_connected()) {
    log_.warning("Mediator unreachable; topup " + o_.topup_id + " left for the next run");
    util::note_unreachable(util::Unreachable::mediator);
    return false;
  }
  if (!claim()) return false;
  // The missing token is recorded only after the claim, because only a claimed row may be written.
  // A false from record() is not checked here.
  if (o_.token.empty()) {
    log_.error("Topup has no token");
    record({{"status", kFailedTokenPush}, {"notes", "Topup has no token"}});
    return false;
  }
  try {
    api.token_push(o_.serial, o_.token);
  } catch (const mediator::MediatorClientException& e) {
    if (e.code_str() == "ALREADY_EXISTS") {
      // The meter has it from an earlier push whose answer was lost.
      log_.info("Meter reports the token already used");
      return record(
          {{"status", kTokenPushed}, {"used_at", now_iso()}, {"notes", "meter reports the token already used"}});
    }
    // A call that never left the client is as sure a refusal as the meter's own.
    bool unknown = e.sent() && outcome_unknown(e.code_str());
    // Traced: sent with UNAVAILABLE gives unconfirmed_token_push; sent with NOT_FOUND gives
    // failed_token_push (retried later); not sent gives failed_token_push whatever the code.
    log_.error(unknown ? "Token push outcome unknown" : "Token push failed",
               {{"error", util::describe_exception(e)}, {"code", e.code_str()}});
    std::string failure = e.code_str() + ": " + e.what();
    record(unknown ? util::Row{{"status", kUnconfirmedTokenPush}, {"notes", unconfirmed_note(failure)}}
                   : util::Row{{"status", kFailedTokenPush}, {"notes", failure}});
    return false;
  } catch (const std::exception& e) {
    // Broken off inside the call: the meter may have the token.
    record({{"status", kUnconfirmedTokenPush}, {"notes", unconfirmed_note(util::describe_exception(e))}});
    throw;
  }
  // notes is set to null here, which clears the claim mark once the push is recorded.
  if (!record({{"status", kTokenPushed}, {"used_at", now_iso()}, {"notes", nullptr}})) return false;
  log_.info("Token pushed");
  return true;
}

}  // namespace meterops::jobs
