/*
 * Finds active meters whose recorded clock drift is above the threshold and rewrites each one's
 * clock. run() queries meter_shadows, joined to meter_registry and also to escos when an ESCO code
 * is set. It reduces each row to id, serial and drift and hands the list to run_units. run_job
 * then looks up the meter's mediator container and writes the clock through it. Only after that
 * write succeeds does it zero the stored drift and stamp the sync time.
 */
#include "jobs/clock_drift_repair.hpp"

#include "jobs/job_frame.hpp"
#include "jobs/util.hpp"
#include "mediator/api_core.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "util/program_facts.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"
#include "vantor/codec/epoch.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.clock_drift_repair")

}  // namespace

ClockDriftSettings ClockDriftSettings::from_env() {
  const ServiceUse use{.keys = {"FLOWS_ROLE_KEY"}, .platform = true, .mediator_server = false};
  ClockDriftSettings s{ServiceSettings::read(use)};
  s.env = util::env_text("ENV");
  // The value read here later becomes the number of units run_units runs at once.
  s.max_parallel_jobs = util::env_int_in("MAX_PARALLEL_JOBS", 5, 1, kMaxParallelJobs);
  s.drift_threshold_seconds =
      util::env_int_in("DRIFT_THRESHOLD_SECONDS", 20, -kMaxDriftThresholdSeconds, kMaxDriftThresholdSeconds);
  return s;
}

ClockDriftRepairJob::ClockDriftRepairJob(ClockDriftSettings settings, std::optional<std::string> esco,
                                         std::shared_ptr<orchestrate::OrchestratorCore> containers, RunOptions run)
    : settings_(std::move(settings)), run_(std::move(run)) {
  // The log is bound with the ESCO, or null when there is none, before esco is moved into esco_
  // two lines on.
  log_ = logger().bind({{"esco", esco ? util::Row(*esco) : util::Row(nullptr)}});
  check_environment(log_, environment_checks("clock_drift_repair"));
  esco_ = std::move(esco);
  containers_ = containers ? std::move(containers) : orchestrate::get_instance(esco_, settings_.env);
  flows_supabase_ = settings_.operator_client();
}

void ClockDriftRepairJob::run() {
  log_.info("Starting clock drift repair job...");
  // An empty code counts as no ESCO, so the query then covers every active meter.
  bool by_esco = esco_ && !esco_->empty();
  std::vector<util::Row> records;
  try {
    // With an ESCO the select reads "clock_time_diff_seconds, id, meter_registry!inner(serial,
    // mode, escos!inner(code))"; without one, the escos part is left out.
    std::string select = "clock_time_diff_seconds, id, meter_registry!inner(serial, mode";
    if (by_esco) select += ", escos!inner(code)";
    select += ")";
    // gt is strict: with the default threshold of 20, a meter drifting exactly 20 seconds is not
    // picked.
    auto q = flows_supabase_->table("meter_shadows")
                 .select(select)
                 .gt("clock_time_diff_seconds", settings_.drift_threshold_seconds)
                 .eq("meter_registry.mode", "active");
    if (by_esco) q.eq("meter_registry.escos.code", *esco_);
    auto response = q.execute();
    log_.info("Raw database response", {{"data", response.data}});
    records = util::as_list(response);
  } catch (const util::ConnectError& e) {
    handle_supabase_faliure(log_, e);
    log_.error("Failed to query meter_shadows", {{"error", util::describe_exception(e)}});
    throw util::ExitRequest{util::exit_status::kFailed};
  } catch (const std::exception& e) {
    log_.error("Failed to query meter_shadows", {{"error", util::describe_exception(e)}});
    throw util::ExitRequest{util::exit_status::kFailed};
  }
  // Rows are filtered again on the nested escos.code. A row whose escos is missing or not an
  // object is dropped, and the log records the counts before and after.
  if (by_esco) {
    std::size_t original = records.size();
    std::vector<util::Row> kept;
    for (auto& r : records) {
      if (r.is_object() && r.contains("meter_registry") && r["meter_registry"].is_object() &&
          r["meter_registry"].contains("escos") && r["meter_registry"]["escos"].is_object() &&
          r["meter_registry"]["escos"].value("code", util::Row()) == *esco_) {
        kept.push_back(std::move(r));
      }
    }
    log_.info("Post-filtered by esco " + *esco_, {{"original_count", original}, {"filtered_count", kept.size()}});
    records = std::move(kept);
  }
  std::vector<util::Row> drifted;
  for (const auto& r : records) {
    // Rows without a meter_registry object are skipped; each kept one shrinks to id, serial and
    // drift, which is all run_job reads.
    if (!r.is_object() || !r.contains("meter_registry") || !r["meter_registry"].is_object()) continue;
    drifted.push_back({{"id", r.value("id", util::Row())},
                       {"serial", r["meter_registry"].value("serial", util::Row())},
                       {"clock_time_diff_seconds", r.value("clock_time_diff_seconds", util::Row())}});
  }
  log_.info("Found " + std::to_string(drifted.size()) + " meters with clock drift > " +
                std::to_string(settings_.drift_threshold_seconds) + "s",
            {{"drifted_meters", drifted}});
  // When nothing has drifted, no unit is started and no summary is logged.
  if (drifted.empty()) {
    log_.info("No meters to update.");
    return;
  }
  auto serial_of = [](const util::Row& r) { return util::row_text(r.value("serial", util::Row())); };
  // Each meter goes through run_job, with at most max_parallel_jobs at once and serial_of naming
  // each meter. A dry run returns before the summary; otherwise the summary reads, for example,
  // "Success: 3/5".
  auto done = run_units(
      std::move(drifted), {log_, run_, static_cast<std::size_t>(settings_.max_parallel_jobs)}, serial_of,
      [&](const util::Row& r) { return "write the clock of meter " + serial_of(r); },
      [this](const util::Row& r) { return run_job(r); });
  if (done.dry_run) return;
  log_.info("Finished clock update job. Success: " + std::to_string(done.succeeded) + "/" + std::to_string(done.items));
}

bool ClockDriftRepairJob::run_job(const util::Row& record) {
  // This throw is outside the try, so a non-map record reaches run_units instead of returning
  // false.
  if (!record.is_object()) throw util::ArgumentTypeError("meter_drift_record must be a map");
  std::string serial = util::row_text(record.value("serial", util::Row()));
  util::Row drift = record.value("clock_time_diff_seconds", util::Row());
  std::string meter_id = util::row_text(record.value("id", util::Row()));
  util::Logger log = log_.bind({{"serial", serial}, {"meter_id", meter_id}});
  auto address = containers_->mediator_address(meter_id, serial);
  // Without a container for this meter, no mediator is contacted and the meter counts as failed.
  if (!address) {
    log.error("No mediator container exists for meter " + serial);
    return false;
  }
  log = log.bind({{"mediator_address", *address}});
  try {
    log.info("Updating clock",
             {{"meter_id", meter_id}, {"serial", serial}, {"mediator_address", *address}, {"drift_seconds", drift}});
    mediator::VantorMediatorAPI client(*address);
    client.clock_time_write(serial);
    // The sync time is cut to microseconds before it is formatted as ISO UTC.
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    flows_supabase_->table("meter_shadows")
        .update({{"clock_time_diff_seconds", 0}, {"clock_time_diff_synced_at", vantor::codec::format_iso_utc(now)}})
        .eq("id", record["id"])
        .execute();
    log.info("Clock update successful", {{"serial", serial}});
    return true;
  } catch (const mediator::MediatorClientException& e) {
    // A deadline is logged on its own. Any other failure, including a failed database reset after
    // the clock was already written, returns false.
    if (e.code_str() == "DEADLINE_EXCEEDED") {
      log.error("Deadline exceeded updating clock", {{"serial", serial}, {"error", e.what()}});
    } else {
      log.error("Mediator client error updating clock", failure_fields(e, {{"serial", serial}}));
    }
  } catch (const std::exception& e) {
    log.error("Failure occurred updating clock", failure_fields(e, {{"serial", serial}}));
  }
  return false;
}

}  // namespace meterops::jobs
