#include "jobs/run_outcome.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "jobs/run_metrics.hpp"
#include "jobs/run_stop.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/program.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.run_outcome")

}  // namespace

void RunTally::metric_failed(const std::string& metric) {
  std::lock_guard lock(mu_);
  ++metric_failures_[metric];
}

void RunTally::reset() {
  items_ = succeeded_ = failed_ = skipped_ = 0;
  awaiting_check_ = -1;
  std::lock_guard lock(mu_);
  metric_failures_.clear();
}

std::map<std::string, std::size_t> RunTally::metric_failures() const {
  std::lock_guard lock(mu_);
  return metric_failures_;
}

RunTally& run_tally() {
  static RunTally tally;
  return tally;
}

void report_dry_run(const util::Logger& log, const std::string& what) {
  log.info("dry run: would " + what);
  run_tally().skipped();
}

void add_run_options(CLI::App& app, RunFrame& frame, RunOptionSet set) {
  if (set.shard) {
    app.add_option("--shard", frame.shard_text,
                   "Handle only shard I of N of the items (by a hash of the meter serial)");
    frame.sharded = true;
  }
  if (set.dry_run) {
    app.add_flag("--dry-run", frame.run.dry_run, "Select as usual, then only log what would be done");
  }
}

namespace {
// One summary per run, even when a stop signal and the normal end race.
std::atomic<bool> run_finished{false};
}  // namespace

void finish_run(const RunFrame& frame, int status, std::chrono::steady_clock::time_point start) {
  if (run_finished.exchange(true)) return;
  try {
    if (stop_requested()) announce_stop();
    auto& tally = run_tally();
    RunFacts f;
    f.program = frame.program;
    f.esco = frame.esco;
    if (f.esco && f.esco->empty()) f.esco.reset();
    f.shard = frame.run.shard;
    f.items = tally.items();
    f.succeeded = tally.succeeded_count();
    f.failed = tally.failed_count();
    f.skipped = tally.skipped_count();
    f.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.exit_status = status;
    f.end_timestamp_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (frame.fleet_sync_metrics) f.metric_failures = tally.metric_failures();
    f.topups_awaiting_check = tally.topups_awaiting_check();
    const auto& metrics = load_metrics_settings();
    if (metrics.textfile || metrics.pushgateway) {
      std::string text = metrics_text(f);
      if (metrics.textfile) {
        try {
          util::write_atomically(*metrics.textfile, text);
        } catch (const std::exception& e) {
          logger().warning("metrics textfile not written", {{"error", util::describe_exception(e)}});
        }
      }
      if (metrics.pushgateway) {
        try {
          push_metrics(pushgateway_url(*metrics.pushgateway, f), text);
        } catch (const std::exception& e) {
          logger().warning("metrics push failed", {{"error", util::describe_exception(e)}});
        }
      }
    }
    util::Fields fields = {{"program", f.program}, {"esco", f.esco ? util::Fields(*f.esco) : util::Fields(nullptr)}};
    if (f.shard) fields["shard"] = f.shard->label();
    fields["items"] = f.items;
    fields["succeeded"] = f.succeeded;
    fields["failed"] = f.failed;
    fields["skipped"] = f.skipped;
    fields["duration_seconds"] = std::round(f.duration_seconds * 1000) / 1000;
    fields["exit_status"] = f.exit_status;
    if (stop_requested()) fields["interrupted"] = true;
    logger().info("run summary", fields);
  } catch (...) {
    // The run's own status stands whatever happens here.
  }
}

int fleet_program_main(CLI::App& app, int argc, char** argv, RunFrame& frame, const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  run_tally().reset();
  run_finished = false;
  if (frame.graceful_stop) {
    install_stop_handling();
  } else {
    // No run loop to wind down: the first signal ends the program, summary first.
    install_stop_handling([&frame, start](int status) {
      finish_run(frame, status, start);
      std::_Exit(status);
    });
  }
  struct Unhook {
    ~Unhook() { install_stop_handling(); }
  } unhook;
  return util::program_main(
      app, argc, argv,
      [&] {
        // Resolved here so a malformed shard is a usage error the summary still reports.
        if (frame.sharded)
          frame.run.shard = frame.shard_text ? parse_shard(*frame.shard_text) : shard_from_environment();
        int status = body();
        // A stop that came after the last unit still ends as a stop: the
        // scheduler asked for it, and the summary says interrupted.
        if (status == 0 && frame.graceful_stop && stop_requested()) return stop_status();
        return status;
      },
      [&](int status) { finish_run(frame, status, start); });
}

}  // namespace meterops::jobs
