#include "jobs/token_dispatch_batch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "jobs/job_frame.hpp"
#include "jobs/push_topup_token.hpp"
#include "jobs/run_outcome.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "vantor/codec/epoch.hpp"
#include "jobs/util.hpp"
#include "util/program_facts.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.token_dispatch_batch")

std::string serial_of(const util::Row& topup) {
  if (topup.contains("meters") && topup["meters"].is_object() && topup["meters"].contains("serial")) {
    return util::row_text(topup["meters"]["serial"]);
  }
  return "";
}

}  // namespace

TokenDispatchSettings TokenDispatchSettings::from_env() {
  TokenDispatchSettings s{ServiceSettings::read({.keys = {"FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY"}})};
  s.max_parallel_jobs = util::env_int_in("MAX_PARALLEL_JOBS", 5, 1, kMaxParallelJobs);
  s.token_claim_stale_seconds = util::env_int_in("TOKEN_CLAIM_STALE_SECONDS", 3600, 0, kMaxClaimStaleSeconds);
  return s;
}

TokenDispatchBatchJob::TokenDispatchBatchJob(TokenDispatchSettings settings, std::optional<std::string> esco,
                                             RunOptions run)
    : settings_(std::move(settings)), run_(std::move(run)) {
  log_ = logger().bind({{"esco", esco ? util::Row(*esco) : util::Row(nullptr)}});
  check_environment(log_, environment_checks("token_dispatch_batch"));
  esco_ = std::move(esco);
  settings_.mediator();
  flows_supabase_ = settings_.operator_client();
  backend_supabase_ = settings_.backend_client();
}

util::Response TokenDispatchBatchJob::_get_topups_query(const std::string& status,
                                                        const std::optional<std::vector<util::Row>>& meters) {
  auto q = backend_supabase_->table("topups")
               .select("id, meter, token, status, meters(serial)")
               .eq("status", status)
               .is_("used_at", "null");
  if (meters) q.in_("meter", *meters);  // an empty list selects nothing
  return q.execute();
}

std::optional<std::vector<util::Row>> TokenDispatchBatchJob::esco_supply_meters() {
  if (!esco_ || esco_->empty()) return std::nullopt;
  auto escos = find_escos(*backend_supabase_, *esco_);
  if (escos.empty()) {
    log_.error("No esco found for " + *esco_);
    throw util::ExitRequest{util::exit_status::kNoSuchEsco};
  }
  std::vector<util::Row> supply_meters;
  for (const auto& p : util::as_list(
           backend_supabase_->table("properties").select("supply_meter").eq("esco", escos.front()["id"]).execute())) {
    if (!p["supply_meter"].is_null()) supply_meters.push_back(p["supply_meter"]);
  }
  return supply_meters;
}

void TokenDispatchBatchJob::report_awaiting_check(const std::optional<std::vector<util::Row>>& meters) {
  if (awaiting_check_reported_) return;
  awaiting_check_reported_ = true;
  auto q = backend_supabase_->table("topups")
               .select("id, status, notes, meters(serial)")
               .in_("status", {kPushingToken, kUnconfirmedTokenPush});
  if (meters) q.in_("meter", *meters);
  auto rows = util::as_list(q.order("id").execute());
  // Each shard lists its own top-ups, so N shards never repeat one another.
  std::vector<std::string> ids;
  util::Row details = util::Row::array();
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& r : rows) {
    std::string serial = serial_of(r);
    if (run_.shard && !run_.shard->holds(serial)) continue;
    ids.push_back(util::row_text(r["id"]));
    auto since = claimed_at(r);
    util::Row age = since ? util::Row((now - *since).count()) : util::Row();
    details.push_back({{"id", r["id"]}, {"serial", serial}, {"status", r["status"]}, {"age_seconds", age}});
  }
  run_tally().set_topups_awaiting_check(ids.size());
  if (ids.empty()) return;
  log_.warning("Topups awaiting a check before any new push: " + std::to_string(ids.size()) + " " + quoted_list(ids),
               {{"topups", details}});
}

std::optional<std::chrono::sys_seconds> claimed_at(const util::Row& topup) {
  static const std::string prefix = "claimed at ";
  const auto& notes = topup.value("notes", util::Row());
  if (!notes.is_string()) return std::nullopt;
  const std::string& text = notes.get_ref<const std::string&>();
  // The mark is the whole note of a claim and the end of an unconfirmed
  // push's note, after the mediator's words.
  auto at = text.rfind(prefix);
  if (at == std::string::npos) return std::nullopt;
  auto by = text.find(" by ", at);
  if (by == std::string::npos) return std::nullopt;
  try {
    return std::chrono::floor<std::chrono::seconds>(
        vantor::codec::parse_iso(std::string_view(text).substr(at + prefix.size(), by - at - prefix.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::chrono::seconds push_settle_time(std::chrono::seconds claim_stale, std::chrono::milliseconds deadline) {
  auto push = std::chrono::ceil<std::chrono::seconds>(deadline) + kPushSettleMargin;
  return std::max(claim_stale, push);
}

void TokenDispatchBatchJob::run(const std::string& status) {
  log_.info("Starting token push job...");
  auto supply_meters = esco_supply_meters();
  report_awaiting_check(supply_meters);
  auto topups = util::as_list(_get_topups_query(status, supply_meters));
  if (topups.empty()) {
    log_.info("No topups in status " + status);
    return;
  }
  log_.info("Found " + std::to_string(topups.size()) + " topups requiring token push");
  std::set<std::string> serials;
  for (const auto& t : topups) serials.insert(serial_of(t));
  std::map<std::string, util::Row> active_meters_by_serial;
  for (const auto& serial : serials) {
    auto rows = util::as_list(flows_supabase_->table("meter_registry")
                                  .select("id, serial")
                                  .eq("serial", serial)
                                  .eq("mode", "active")
                                  .execute());
    if (!rows.empty()) active_meters_by_serial[serial] = rows.front();
  }
  std::set<std::string> missing_serials;
  std::vector<util::Row> valid_topups;
  for (const auto& t : topups) {
    std::string serial = serial_of(t);
    if (!active_meters_by_serial.count(serial)) {
      missing_serials.insert(serial);
      log_.warning("Topup " + util::row_text(t["id"]) + " has no active meter " + serial + " in meter_registry",
                   {{"serial", serial}, {"topup", t["id"]}});
    } else {
      valid_topups.push_back(t);
    }
  }
  if (!missing_serials.empty()) {
    log_.warning("Found " + std::to_string(missing_serials.size()) +
                 " topups with no active meters: " + quoted_list(missing_serials));
  }
  if (valid_topups.empty()) {
    log_.warning("No valid topups with active meters found");
    return;
  }
  log_.info("Processing " + std::to_string(valid_topups.size()) + " valid topups with active meters");
  // Keyed by top-up: the retry pass's top-ups are items of the run already.
  auto done = run_units(
      std::move(valid_topups), {log_, run_, static_cast<std::size_t>(settings_.max_parallel_jobs)}, serial_of,
      [](const util::Row& t) { return "push token of topup " + util::row_text(t["id"]) + " to meter " + serial_of(t); },
      [this](const util::Row& t) { return run_job(t); }, [](const util::Row& t) { return util::row_text(t["id"]); });
  if (done.dry_run) return;
  log_.info("Finished token push job. Success: " + std::to_string(done.succeeded) + "/" + std::to_string(done.items));
}

void TokenDispatchBatchJob::reconcile() {
  log_.info("Starting token reconcile job...");
  auto supply_meters = esco_supply_meters();
  report_awaiting_check(supply_meters);
  auto select = [&](const char* status) {
    auto q = backend_supabase_->table("topups")
                 .select("id, meter, token, status, notes, meters(serial)")
                 .eq("status", status);
    if (supply_meters) q.in_("meter", *supply_meters);
    return util::as_list(q.order("id").execute());
  };
  // "Not accepted" proves nothing while a push may still reach the meter:
  // a claim younger than that is left alone. One without a mark is from a
  // run long gone.
  const auto settle =
      push_settle_time(std::chrono::seconds(settings_.token_claim_stale_seconds), mediator::call_deadline());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<util::Row> checks;
  std::vector<std::string> young;
  for (const char* status : {kUnconfirmedTokenPush, kPushingToken}) {
    for (auto& t : select(status)) {
      auto since = claimed_at(t);
      if (since && now - *since < settle) {
        young.push_back(util::row_text(t["id"]));
      } else {
        checks.push_back(std::move(t));
      }
    }
  }
  if (!young.empty()) {
    log_.info(std::to_string(young.size()) + " topups claimed less than " + std::to_string(settle.count()) +
                  " seconds ago are left as they are: a push may still reach the meter",
              {{"topups", young}, {"settle_seconds", settle.count()}});
  }
  if (checks.empty()) {
    log_.info("No topups awaiting a check");
    return;
  }
  log_.info("Found " + std::to_string(checks.size()) + " topups to check with their meters");
  auto done = run_units(
      std::move(checks), {log_, run_, static_cast<std::size_t>(settings_.max_parallel_jobs)}, serial_of,
      [](const util::Row& t) {
        return "check token of topup " + util::row_text(t["id"]) + " with meter " + serial_of(t);
      },
      [this](const util::Row& t) { return reconcile_job(t); });
  if (done.dry_run) return;
  if (token_status_missing_) {
    run_tally().set_error("the mediator does not offer the token status check");
    throw util::ExitRequest{util::exit_status::kFailed};
  }
  log_.info("Finished token reconcile job. Resolved: " + std::to_string(done.succeeded) + "/" +
            std::to_string(done.items));
}

bool TokenDispatchBatchJob::reconcile_job(const util::Row& topup) {
  // Without the check no top-up can be settled: the rest are left as they are.
  if (token_status_missing_) return false;
  std::string topup_id = util::row_text(topup["id"]);
  std::string serial = serial_of(topup);
  auto log = log_.bind({{"topup_id", topup["id"]}, {"serial", serial}, {"status", topup["status"]}});
  try {
    mediator::VantorPrepayAPI api(settings_.mediator());
    std::string token = topup.value("token", util::Row()).is_string() ? topup["token"].get<std::string>() : "";
    auto status = api.token_status(serial, token);
    util::Row values;
    if (status.accepted) {
      auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
          status.accepted_at.value_or(std::chrono::system_clock::now()));
      values = {{"status", kTokenPushed},
                {"used_at", vantor::codec::format_iso_utc(at)},
                {"notes", "confirmed by the meter"}};
    } else {
      values = {{"status", kFailedTokenPush}, {"notes", "meter has not accepted the token"}};
    }
    // Only the row as it was read: a run that recorded it meanwhile wins.
    auto q = backend_supabase_->table("topups").update(values).eq("id", topup["id"]).eq("status", topup["status"]);
    const auto& notes = topup.value("notes", util::Row());
    notes.is_null() ? q.is_("notes", "null") : q.eq("notes", notes);
    if (util::as_list(q.execute()).empty()) {
      log.info("Topup " + topup_id + " changed meanwhile; left as it is");
      return false;
    }
    log.info(status.accepted ? "Topup " + topup_id + " confirmed by the meter"
                             : "Topup " + topup_id + " not accepted by the meter; the next run pushes it");
    return true;
  } catch (const mediator::MediatorClientException& e) {
    if (e.code_str() == "UNIMPLEMENTED") {
      // The mediator's, not the meter's: one line for the run, not one per top-up.
      if (!token_status_missing_.exchange(true)) {
        log_.error(
            "The mediator does not offer the token status check (TokenStatus) the reconcile needs; "
            "topups left as they are",
            {{"error", util::describe_exception(e)},
             {"code", e.code_str()},
             {"mediator_address", settings_.mediator()}});
      }
      return false;
    }
    log.error("Token status check failed", {{"error", util::describe_exception(e)}, {"code", e.code_str()}});
  } catch (const std::exception& e) {
    log.error("Failure occurred checking token", failure_fields(e));
  }
  return false;
}

bool TokenDispatchBatchJob::run_job(const util::Row& topup) {
  std::string topup_id = util::row_text(topup["id"]);
  std::string token = topup["token"].is_string() ? topup["token"].get<std::string>() : "";
  std::string serial = serial_of(topup);
  auto rows = util::as_list(
      flows_supabase_->table("meter_registry").select("*").eq("serial", serial).eq("mode", "active").execute());
  if (rows.empty()) {
    log_.error("No active meter found in meter_registry with serial " + serial);
    // Only a top-up nobody holds: another run may have claimed or recorded
    // it since this one selected it.
    auto changed = util::as_list(
        backend_supabase_->table("topups")
            .update({{"status", "failed_token_push"}, {"notes", "No active meter found in meter_registry"}})
            .eq("id", topup["id"])
            .in_("status", {kWaitTokenPush, kFailedTokenPush})
            .is_("used_at", "null")
            .execute());
    if (changed.empty()) log_.info("Topup " + topup_id + " changed meanwhile; left as it is");
    return false;
  }
  std::string meter_id = util::row_text(rows.front()["id"]);
  try {
    log_.info("run_job", {{"topup_id", topup["id"]},
                          {"meter_id", meter_id},
                          {"serial", serial},
                          {"mediator_address", *settings_.mediator_server}});
    PushTopupTokenJob job({topup_id, meter_id, serial, token, *settings_.mediator_server}, *backend_supabase_);
    return job.push();
  } catch (const std::exception& e) {
    log_.error("Failure occurred pushing token", failure_fields(e, {{"topup_id", topup["id"]}}));
    return false;
  }
}

}  // namespace meterops::jobs
