#include "jobs/fleet_sync.hpp"

#include "jobs/job_frame.hpp"
#include "jobs/metric_refresh.hpp"
#include "jobs/run_outcome.hpp"
#include "jobs/util.hpp"
#include "mediator/checked_address.hpp"
#include "util/program_facts.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace meterops::jobs {

namespace {
METEROPS_MODULE_LOGGER("jobs.fleet_sync")
}  // namespace

FleetSyncSettings FleetSyncSettings::from_env() {
  FleetSyncSettings s{ServiceSettings::read({.keys = {"FLOWS_ROLE_KEY"}})};
  s.max_parallel_jobs = util::env_int_in("MAX_PARALLEL_JOBS", 15, 1, kMaxParallelJobs);
  s.engine_threads = util::env_int_in("ENGINE_THREADS", 1, 0, 64);
  s.engine_gather_ms = util::env_int_in("ENGINE_GATHER_MS", 4, 0, 100);
  return s;
}

namespace {
std::string serial_of(const util::Row& meter) {
  return meter.contains("serial") && meter["serial"].is_string() ? meter["serial"].get<std::string>() : "";
}
}  // namespace

bool filter_connected(const util::Row& meter) { return meter.contains("ip_address") && !meter["ip_address"].is_null(); }

FleetSyncJob::FleetSyncJob(FleetSyncSettings settings, Filter filter_fn, std::optional<std::string> run_frequency,
                           std::optional<std::string> esco, RunOptions run)
    : settings_(std::move(settings)), esco_(std::move(esco)), run_(std::move(run)) {
  log_ = logger().bind({{"esco", esco_ ? util::Row(*esco_) : util::Row(nullptr)}});
  _check_environment();
  filter_fn_ = std::move(filter_fn);
  run_frequency_ = std::move(run_frequency);
  database_ = settings_.database_plan();
  supabase_ = settings_.operator_client(*database_);
  try {
    mediator_ = mediator::check_mediator_address(settings_.mediator());
  } catch (const util::ValueError&) {
    // Settings built by hand (the environment's address was checked at
    // start): each meter's client then fails on it as it always did.
  }
}

void FleetSyncJob::_check_environment() {
  // Checked in this order; the first failure ends the program.
  static const std::vector<EnvCheck> checks = environment_checks("fleet_sync");
  check_environment(log_, checks);
}

void FleetSyncJob::run() {
  log_.info("starting ...");
  auto query = supabase_->table("meter_registry").select("id,ip_address,serial,hardware");
  if (esco_) {
    auto escos = find_escos(*supabase_, *esco_);
    if (escos.empty()) {
      log_.error("no esco found for " + *esco_);
      throw util::ExitRequest{util::exit_status::kNoSuchEsco};
    }
    query.eq("esco", escos.front()["id"]);
  }
  // The meter list is read row by row and only id and serial are kept of
  // each connected meter: at 100,000 meters the list is a few megabytes,
  // not a document of every registry row.
  struct Meter {
    std::string id;
    std::string serial;
  };
  std::vector<Meter> kept;
  std::size_t found = 0;
  query.eq("mode", "active").order("serial").each([&](util::Row&& row) {
    ++found;
    if (filter_connected(row) && (!filter_fn_ || filter_fn_(row))) {
      kept.push_back(
          {row["id"].is_string() ? row["id"].get<std::string>() : util::json_text(row["id"]), serial_of(row)});
    }
  });
  log_.info(std::to_string(found) + " meters found");
  if (found == 0) {
    log_.error("no meters record found");
    throw util::ExitRequest{util::exit_status::kNoActiveMeters};
  }
  log_.info(std::to_string(kept.size()) + " meters after filtering");
  UnitLoop loop{log_, run_, static_cast<std::size_t>(settings_.max_parallel_jobs)};
  loop.fiber_threads = static_cast<std::size_t>(settings_.engine_threads);
  // One blocking thread per database connection: a request never waits for
  // a thread, only for a connection.
  loop.blocking_threads = util::database_pool_size();
  loop.gather = std::chrono::milliseconds(settings_.engine_gather_ms);
  run_units(
      std::move(kept), loop, [](const Meter& m) -> const std::string& { return m.serial; },
      [](const Meter& m) { return "sync meter " + m.serial; },
      [this](const Meter& m) { return run_job(m.id, m.serial); });
  log_.info("finished");
}

UnitOutcome FleetSyncJob::run_job(const std::string& meter_id, const std::string& serial) {
  // The meter's lines carry what the refresh's own lines carry; bound only
  // when a line is written.
  auto meter_log = [&] {
    return log_.bind(
        {{"serial", serial}, {"meter_id", meter_id}, {"mediator_address", settings_.mediator_server.value_or("")}});
  };
  if (log_.enabled(util::Level::info)) meter_log().info("run_job");
  try {
    MetricRefreshJob job(
        {meter_id, settings_.mediator_server.value(), settings_.supabase_url.value(), settings_.supabase_key.value(),
         settings_.flows_role_key.value(), run_frequency_.value_or(""), false},
        database_, mediator_);
    bool ok = job.sync();
    for (const auto& name : job.enabled_metrics()) run_tally().metric_enabled(name);
    for (const auto& name : job.failed_metrics()) run_tally().metric_failed(name);
    // A meter the stop left whole counts as a unit not started, as those the
    // run never took up; only a meter cut short counts its syncers left.
    if (job.nothing_started()) return UnitOutcome::not_started;
    for (const auto& name : job.not_started_metrics()) run_tally().metric_not_started(name);
    return ok ? UnitOutcome::succeeded : UnitOutcome::failed;
  } catch (const std::exception& e) {
    meter_log().error("failure occured syncing meter " + meter_id, failure_fields(e));
  } catch (...) {
    meter_log().error("failure occured syncing meter " + meter_id, {{"error", "unknown error"}});
  }
  return UnitOutcome::failed;
}

}  // namespace meterops::jobs
