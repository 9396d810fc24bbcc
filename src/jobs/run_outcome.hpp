// How a fleet run ends, for the operator who schedules it: the tally of the
// units that reached the worker stage, and the "run summary" record (with
// the metrics of jobs/run_metrics.hpp) written as the last log line on every
// way out.
//
//   jobs::RunFrame frame{"fleet_sync"};
//   jobs::add_run_options(app, frame, {.shard = true});
//   return jobs::fleet_program_main(app, argc, argv, frame, [&] { job.run(); return 0; });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "jobs/run_options.hpp"
#include "util/logging.hpp"
#include "engine/outage.hpp"

namespace meterops::jobs {

// The units of one run. Safe from many threads.
class RunTally {
 public:
  void add_items(std::size_t n) { items_ += n; }
  void succeeded(std::size_t n = 1) { succeeded_ += n; }
  void failed(std::size_t n = 1) { failed_ += n; }
  void skipped(std::size_t n = 1) { skipped_ += n; }
  // A unit that a later pass of the same run may take again (a top-up the
  // retry pass pushes again), known by `key`: however many passes take it,
  // it is one item, with the outcome of the last. Call before the pass runs
  // it; the outcome is counted as usual, and noted with note_outcome.
  enum class Outcome : char { pending, succeeded, failed, skipped };
  void add_keyed_item(const std::string& key);
  void note_outcome(const std::string& key, Outcome outcome);
  // Units a stop or an outage left unstarted (counted as skipped as well).
  void not_started(std::size_t n) {
    not_started_ += n;
    skipped_ += n;
  }
  // A syncer that is enabled for the run (fleet_sync), so it is reported at
  // 0 when it never fails; and one failure of it.
  void metric_enabled(const std::string& metric);
  void metric_failed(const std::string& metric);
  // A syncer a stop or an outage left unstarted on one meter.
  void metric_not_started(const std::string& metric);
  // The run's ESCO code as the database stores it, once a job has found it.
  void set_esco_code(const std::string& code);
  std::optional<std::string> esco_code() const;
  // Top-ups an operator or the reconcile run has to check (token_dispatch_batch).
  void set_topups_awaiting_check(std::size_t n) { awaiting_check_ = static_cast<long long>(n); }
  std::optional<std::size_t> topups_awaiting_check() const {
    long long n = awaiting_check_;
    return n < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  // A unit that ran, and one of them that failed because it could not reach
  // `service` (util/outage).
  void unit_ran() { ++ran_; }
  std::size_t units_ran() const { return ran_; }
  void unit_unreachable(util::Unreachable service);
  // The service when at least one unit ran this run and every one that ran
  // failed without reaching a service: the one most of them noted (the
  // first in declaration order on a tie). Else none.
  std::optional<util::Unreachable> every_unit_unreachable() const;
  // The service an outage ended the run on, for the run summary.
  void set_outage(util::Unreachable service) { outage_ = static_cast<int>(service); }
  std::optional<util::Unreachable> outage() const {
    int s = outage_;
    return s < 0 ? std::nullopt : std::optional<util::Unreachable>(static_cast<util::Unreachable>(s));
  }
  // Why the run ended with an error, when a job names it (the summary's
  // `error`); the first one named stays.
  void set_error(const std::string& error);
  std::optional<std::string> error() const;
  void reset();

  std::size_t items() const { return items_; }
  std::size_t succeeded_count() const { return succeeded_; }
  std::size_t failed_count() const { return failed_; }
  std::size_t skipped_count() const { return skipped_; }
  std::size_t not_started_count() const { return not_started_; }
  std::map<std::string, std::size_t> metric_failures() const;
  std::map<std::string, std::size_t> metrics_not_started() const;

 private:
  std::atomic<std::size_t> items_{0}, succeeded_{0}, failed_{0}, skipped_{0}, not_started_{0};
  std::atomic<long long> awaiting_check_{-1};
  std::atomic<std::size_t> ran_{0};
  std::atomic<std::size_t> unreachable_[4] = {0, 0, 0, 0};  // by util::Unreachable
  std::atomic<int> outage_{-1};
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> metric_failures_;
  std::map<std::string, std::size_t> metrics_not_started_;
  std::optional<std::string> esco_code_;
  std::map<std::string, Outcome> keyed_;
  std::optional<std::string> error_;
};

// The tally of this process's run; the jobs count into it.
RunTally& run_tally();

// The error line of a run (or a run loop) whose `units` units all failed
// without reaching `service`, named for the summary (RunTally::set_outage).
void report_outage_of_all(const util::Logger& log, std::size_t units, util::Unreachable service);

// One "dry run: would <what>" line, counted as skipped.
void report_dry_run(const util::Logger& log, const std::string& what);

// A fleet program's run, as its main() sets it up.
struct RunFrame {
  explicit RunFrame(std::string name) : program(std::move(name)) {}
  std::string program;
  std::optional<std::string> esco;  // filled by option parsing
  std::string freq;                 // fleet_sync's --freq (a metrics label)
  RunOptions run;
  bool fleet_sync_metrics = false;  // adds meterops_metric_failures
  // A run loop winds down on SIGTERM/SIGINT (jobs/run_stop.hpp); without
  // one the first signal ends the program after its summary.
  bool graceful_stop = false;
  bool sharded = false;                   // takes --shard (set by add_run_options)
  std::optional<std::string> shard_text;  // --shard as given
  // The shard JOB_COMPLETION_INDEX and SHARD_COUNT give, read with the other
  // settings; a malformed pair is reported once the job's own checks of
  // missing settings have passed (pending_setting_error).
  std::optional<Shard> env_shard;
  std::optional<std::string> env_shard_error;
  // Status of a settings check that already failed (its line written): the
  // run ends with it, still with its summary and metrics.
  int settings_status = 0;
  // --check: the run's settings checks, then the services asked and nothing
  // written (no summary, no metrics). Known before parsing, so the run's
  // required options are not required then.
  bool check = false;
};

// A malformed setting found at start whose report waits for the job's
// missing-setting checks (they keep their own statuses and order): thrown
// here as util::ValueError, status 1. check_environment calls it last.
void raise_pending_setting_error();

struct RunOptionSet {
  bool shard = false;
  bool dry_run = false;
};

// --shard I/N (falling back to JOB_COMPLETION_INDEX with SHARD_COUNT) and
// --dry-run, as `set` asks. The shard is resolved when the run starts; a
// malformed one is a usage error (status 2).
void add_run_options(CLI::App& app, RunFrame& frame, RunOptionSet set);

// --check (jobs/preflight.hpp), the same for every fleet program.
void add_check_option(CLI::App& app, RunFrame& frame);

// util::program_main for a fleet program: on every way out once the options
// are parsed (normal end, ExitRequest, escaped error) it writes the metrics
// the settings ask for, then the "run summary" record as the last log line.
int fleet_program_main(CLI::App& app, int argc, char** argv, RunFrame& frame, const std::function<int()>& body);

// The ending itself, for a run with the given `status` that started at
// `start`; never throws. Nothing for a --check.
void finish_run(const RunFrame& frame, int status, std::chrono::steady_clock::time_point start);

}  // namespace meterops::jobs
