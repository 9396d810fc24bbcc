#include "jobs/token_dispatch_batch.hpp"

#include <map>
#include <set>

#include "jobs/job_frame.hpp"
#include "jobs/push_topup_token.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"

namespace meterops::jobs {

namespace {

const util::Logger& logger() {
  static const util::Logger log = util::get_logger("jobs.token_dispatch_batch", __FILE__);
  return log;
}

std::string serial_of(const util::Row& topup) {
  if (topup.contains("meters") && topup["meters"].is_object() && topup["meters"].contains("serial")) {
    return util::row_text(topup["meters"]["serial"]);
  }
  return "";
}

}  // namespace

TokenDispatchSettings TokenDispatchSettings::from_env() {
  TokenDispatchSettings s{ServiceSettings::read()};
  s.max_parallel_jobs = util::env_int_at_least("MAX_PARALLEL_JOBS", 5, 1);
  return s;
}

TokenDispatchBatchJob::TokenDispatchBatchJob(TokenDispatchSettings settings, std::optional<std::string> esco,
                                             RunOptions run)
    : settings_(std::move(settings)), run_(std::move(run)) {
  log_ = logger().bind({{"esco", esco ? util::Row(*esco) : util::Row(nullptr)}});
  check_environment(log_, environment_checks({kDatabaseSettings, "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY", "MEDIATOR_SERVER"}));
  esco_ = std::move(esco);
  settings_.mediator();
  flows_supabase_ = settings_.operator_client();
  backend_supabase_ = settings_.backend_client();
}

util::Response TokenDispatchBatchJob::_get_topups_query(const std::string& status,
                                                        const std::optional<std::vector<util::Row>>& meters) {
  auto q = backend_supabase_->table("topups").select("id, meter, token, status, meters(serial)").eq("status", status)
               .is_("used_at", "null");
  if (meters) q.in_("meter", *meters);  // an empty list selects nothing
  return q.execute();
}

void TokenDispatchBatchJob::report_awaiting_check(const std::optional<std::vector<util::Row>>& meters) {
  if (awaiting_check_reported_) return;
  awaiting_check_reported_ = true;
  auto q = backend_supabase_->table("topups").select("id").in_("status", {kPushingToken, kUnconfirmedTokenPush});
  if (meters) q.in_("meter", *meters);
  auto rows = util::as_list(q.order("id").execute());
  if (rows.empty()) return;
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(util::row_text(r["id"]));
  log_.warning("Topups awaiting a check before any new push: " + std::to_string(ids.size()) + " " + quoted_list(ids));
}

void TokenDispatchBatchJob::run(const std::string& status) {
  log_.info("Starting token push job...");
  util::Response topups_result;
  if (esco_ && !esco_->empty()) {
    auto escos = find_escos(*backend_supabase_, *esco_);
    if (escos.empty()) {
      log_.error("No esco found for " + *esco_);
      throw util::ExitRequest{10};
    }
    std::vector<util::Row> supply_meters;
    for (const auto& p : util::as_list(backend_supabase_->table("properties").select("supply_meter")
                                           .eq("esco", escos.front()["id"]).execute())) {
      if (!p["supply_meter"].is_null()) supply_meters.push_back(p["supply_meter"]);
    }
    report_awaiting_check(supply_meters);
    topups_result = _get_topups_query(status, supply_meters);
  } else {
    report_awaiting_check(std::nullopt);
    topups_result = _get_topups_query(status);
  }
  auto topups = util::as_list(topups_result);
  if (topups.empty()) {
    log_.info("No topups in status " + status);
    return;
  }
  log_.info("Found " + std::to_string(topups.size()) + " topups requiring token push");
  std::set<std::string> serials;
  for (const auto& t : topups) serials.insert(serial_of(t));
  std::map<std::string, util::Row> active_meters_by_serial;
  for (const auto& serial : serials) {
    auto rows = util::as_list(flows_supabase_->table("meter_registry").select("id, serial").eq("serial", serial)
                                  .eq("mode", "active").execute());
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
    log_.warning("Found " + std::to_string(missing_serials.size()) + " topups with no active meters: " +
                 quoted_list(missing_serials));
  }
  if (valid_topups.empty()) {
    log_.warning("No valid topups with active meters found");
    return;
  }
  log_.info("Processing " + std::to_string(valid_topups.size()) + " valid topups with active meters");
  auto done = run_units(
      std::move(valid_topups), {log_, run_, static_cast<std::size_t>(settings_.max_parallel_jobs)}, serial_of,
      [](const util::Row& t) { return "push token of topup " + util::row_text(t["id"]) + " to meter " + serial_of(t); },
      [this](const util::Row& t) { return run_job(t); });
  if (done.dry_run) return;
  log_.info("Finished token push job. Success: " + std::to_string(done.succeeded) + "/" + std::to_string(done.items));
}

bool TokenDispatchBatchJob::run_job(const util::Row& topup) {
  std::string topup_id = util::row_text(topup["id"]);
  std::string token = topup["token"].is_string() ? topup["token"].get<std::string>() : "";
  std::string serial = serial_of(topup);
  auto rows = util::as_list(flows_supabase_->table("meter_registry").select("*").eq("serial", serial)
                                .eq("mode", "active").execute());
  if (rows.empty()) {
    log_.error("No active meter found in meter_registry with serial " + serial);
    backend_supabase_->table("topups")
        .update({{"status", "failed_token_push"}, {"notes", "No active meter found in meter_registry"}})
        .eq("id", topup["id"])
        .execute();
    return false;
  }
  std::string meter_id = util::row_text(rows.front()["id"]);
  try {
    log_.info("run_job", {{"topup_id", topup["id"]}, {"meter_id", meter_id}, {"serial", serial},
                          {"mediator_address", *settings_.mediator_server}});
    PushTopupTokenJob job({topup_id, meter_id, serial, token, *settings_.mediator_server}, *backend_supabase_);
    return job.push();
  } catch (const std::exception& e) {
    log_.error("Failure occurred pushing token",
               {{"error", util::describe_exception(e)}, {"exception", util::format_exception(e)}});
    return false;
  }
}

}  // namespace meterops::jobs
