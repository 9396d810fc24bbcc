// Refreshes the metrics of one run frequency on every connected, active
// meter of one ESCO (or of the whole fleet), one metric refresh per meter,
// many meters in flight (jobs/job_frame's run loop, on fibers or threads).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jobs/job_frame.hpp"
#include "jobs/run_options.hpp"
#include "mediator/checked_address.hpp"
#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

struct FleetSyncSettings : ServiceSettings {
  std::int64_t max_parallel_jobs = 15;  // MAX_PARALLEL_JOBS: meters in flight
  // ENGINE_THREADS: threads that run the meters in flight as fibers; 0 runs
  // each meter in flight on a thread of its own.
  std::int64_t engine_threads = 1;
  // ENGINE_GATHER_MS: with hundreds of meters in flight on an engine thread,
  // it wakes at most once per this many milliseconds while answers come in,
  // taking all that came meanwhile (0: at once for each).
  std::int64_t engine_gather_ms = 4;

  // ValueError naming MAX_PARALLEL_JOBS when it is not a whole number >= 1,
  // ENGINE_THREADS when it is not one from 0 to 64, or ENGINE_GATHER_MS when
  // it is not one from 0 to 100.
  static FleetSyncSettings from_env();
};

// True when the registry row has an ip_address (any text, even empty).
bool filter_connected(const util::Row& meter);

class FleetSyncJob {
 public:
  using Filter = std::function<bool(const util::Row&)>;

  // Checks the environment behind `settings` (SUPABASE_URL and
  // SUPABASE_ANON_KEY, FLOWS_ROLE_KEY, MEDIATOR_SERVER, in that order; the
  // first one missing or empty ends the program with 2, 3 or 4 after one
  // error line) and builds the database client.
  FleetSyncJob(FleetSyncSettings settings, Filter filter_fn = nullptr,
               std::optional<std::string> run_frequency = std::nullopt, std::optional<std::string> esco = std::nullopt,
               RunOptions run = {});

  // One pass; may end the program with 10 (no such ESCO) or 11 (no meters).
  void run();
  // One meter's refresh; logs its failures and never raises. Succeeded when
  // no metric of the meter failed; not started when the run's stop (or
  // outage) came before any of its metrics began. Failed syncers, and those
  // the stop left unstarted, go into run_tally().
  UnitOutcome run_job(const std::string& meter_id, const std::string& serial);

 private:
  void _check_environment();

  FleetSyncSettings settings_;
  std::optional<std::string> esco_;
  util::Logger log_;
  Filter filter_fn_;
  std::optional<std::string> run_frequency_;
  std::optional<util::Client> supabase_;
  // SUPABASE_URL and MEDIATOR_SERVER checked once: every meter's clients
  // are made from these.
  std::optional<util::DatabasePlan> database_;
  std::optional<mediator::CheckedAddress> mediator_;
  RunOptions run_;
};

}  // namespace meterops::jobs
