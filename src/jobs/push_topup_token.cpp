#include "jobs/push_topup_token.hpp"

#include "mediator/api_prepay.hpp"
#include "util/errors.hpp"
#include "vantor/codec/epoch.hpp"

namespace meterops::jobs {

namespace {
const util::Logger& logger() {
  static const util::Logger log = util::get_logger("jobs.push_topup_token", __FILE__);
  return log;
}
}  // namespace

bool outcome_unknown(const std::string& status_name) {
  return status_name == "DEADLINE_EXCEEDED" || status_name == "UNKNOWN" || status_name == "CANCELLED";
}

PushTopupTokenJob::PushTopupTokenJob(PushTopupTokenOptions options, util::Client supabase)
    : o_(std::move(options)), supabase_(std::move(supabase)) {
  log_ = logger().bind({{"topup_id", o_.topup_id}, {"meter_id", o_.meter_id}, {"serial", o_.serial}});
}

bool PushTopupTokenJob::claim() {
  auto claimed = util::as_list(supabase_.table("topups")
                                   .update({{"status", kPushingToken}})
                                   .eq("id", o_.topup_id)
                                   .in_("status", {kWaitTokenPush, kFailedTokenPush})
                                   .is_("used_at", "null")
                                   .execute());
  if (claimed.empty()) {
    log_.info("Topup " + o_.topup_id + " is already being pushed");
    return false;
  }
  return true;
}

bool PushTopupTokenJob::record(const util::Row& values) {
  auto changed = util::as_list(
      supabase_.table("topups").update(values).eq("id", o_.topup_id).eq("status", kPushingToken).execute());
  if (changed.empty()) {
    log_.warning("Topup " + o_.topup_id + " changed while its token was pushed; outcome not recorded",
                 {{"outcome", values["status"]}});
    return false;
  }
  return true;
}

bool PushTopupTokenJob::push() {
  // Built before the claim: a bad address fails without touching the top-up.
  mediator::VantorPrepayAPI api(o_.mediator_address);
  if (!claim()) return false;
  if (o_.token.empty()) {
    log_.error("Topup has no token");
    record({{"status", kFailedTokenPush}, {"notes", "Topup has no token"}});
    return false;
  }
  try {
    api.token_push(o_.serial, o_.token);
  } catch (const mediator::MediatorClientException& e) {
    bool unknown = outcome_unknown(e.code_str());
    log_.error(unknown ? "Token push outcome unknown" : "Token push failed",
               {{"error", util::describe_exception(e)}, {"code", e.code_str()}});
    record({{"status", unknown ? kUnconfirmedTokenPush : kFailedTokenPush}, {"notes", e.code_str() + ": " + e.what()}});
    return false;
  } catch (const std::exception& e) {
    // Broken off inside the call: the meter may have the token.
    record({{"status", kUnconfirmedTokenPush}, {"notes", util::describe_exception(e)}});
    throw;
  }
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (!record({{"status", kTokenPushed}, {"used_at", vantor::codec::format_iso_utc(now)}})) return false;
  log_.info("Token pushed");
  return true;
}

}  // namespace meterops::jobs
