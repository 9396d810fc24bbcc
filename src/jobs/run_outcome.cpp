#include "jobs/run_outcome.hpp"

#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "jobs/run_metrics.hpp"
#include "jobs/run_stop.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log_always.hpp"
#include "util/program.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.run_outcome")

}  // namespace

void RunTally::metric_enabled(const std::string& metric) {
  std::lock_guard lock(mu_);
  metric_failures_.try_emplace(metric, 0);
  metrics_not_started_.try_emplace(metric, 0);
}

void RunTally::metric_failed(const std::string& metric) {
  std::lock_guard lock(mu_);
  ++metric_failures_[metric];
}

void RunTally::metric_not_started(const std::string& metric) {
  std::lock_guard lock(mu_);
  ++metrics_not_started_[metric];
}

void RunTally::set_esco_code(const std::string& code) {
  std::lock_guard lock(mu_);
  if (!esco_code_) esco_code_ = code;
}

std::optional<std::string> RunTally::esco_code() const {
  std::lock_guard lock(mu_);
  return esco_code_;
}

void RunTally::unit_unreachable(util::Unreachable service) {
  auto i = static_cast<std::size_t>(service);
  if (i > 0 && i < std::size(unreachable_)) ++unreachable_[i];
}

std::optional<util::Unreachable> RunTally::every_unit_unreachable() const {
  std::size_t ran = ran_, all = 0, most = 0, named = 0;
  for (std::size_t i = 1; i < std::size(unreachable_); ++i) {
    std::size_t n = unreachable_[i];
    all += n;
    if (n > most) {
      most = n;
      named = i;
    }
  }
  if (ran == 0 || all < ran) return std::nullopt;
  return static_cast<util::Unreachable>(named);
}

void RunTally::add_keyed_item(const std::string& key) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = keyed_.try_emplace(key, Outcome::pending);
  if (fresh) {
    ++items_;
    return;
  }
  // Taken again: its earlier outcome gives way to the one this pass finds.
  switch (it->second) {
    case Outcome::succeeded:
      --succeeded_;
      break;
    case Outcome::failed:
      --failed_;
      break;
    case Outcome::skipped:
      --skipped_;
      break;
    case Outcome::pending:
      break;
  }
  it->second = Outcome::pending;
}

void RunTally::note_outcome(const std::string& key, Outcome outcome) {
  std::lock_guard lock(mu_);
  keyed_[key] = outcome;
}

void RunTally::set_error(const std::string& error) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = error;
}

std::optional<std::string> RunTally::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void RunTally::reset() {
  items_ = succeeded_ = failed_ = skipped_ = not_started_ = 0;
  awaiting_check_ = -1;
  ran_ = 0;
  for (auto& n : unreachable_) n = 0;
  outage_ = -1;
  std::lock_guard lock(mu_);
  metric_failures_.clear();
  metrics_not_started_.clear();
  esco_code_.reset();
  keyed_.clear();
  error_.reset();
}

namespace {
std::mutex pending_mu;
std::optional<std::string> pending_error;  // guarded by pending_mu
}  // namespace

void raise_pending_setting_error() {
  std::lock_guard lock(pending_mu);
  if (pending_error) throw util::ValueError(*pending_error);
}

std::map<std::string, std::size_t> RunTally::metric_failures() const {
  std::lock_guard lock(mu_);
  return metric_failures_;
}

std::map<std::string, std::size_t> RunTally::metrics_not_started() const {
  std::lock_guard lock(mu_);
  return metrics_not_started_;
}

RunTally& run_tally() {
  static RunTally tally;
  return tally;
}

void report_outage_of_all(const util::Logger& log, std::size_t units, util::Unreachable service) {
  std::string which = units == 1 ? "the one unit" : "all " + std::to_string(units) + " units";
  log.error("Outage: " + which + " could not reach the " + util::unreachable_name(service));
  run_tally().set_outage(service);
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

void add_check_option(CLI::App& app, RunFrame& frame) {
  app.add_flag("--check", frame.check,
               "Check the settings, then ask the database (each table and column used), the mediator and the "
               "platform this program uses, writing nothing; one line per check on standard output");
}

namespace {
// One summary per run, even when a stop signal and the normal end race.
std::atomic<bool> run_finished{false};
}  // namespace

namespace {

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Writes the textfile `pattern` names for `f`; a failed run keeps the last
// success time the file held.
void write_textfile(const std::string& pattern, RunFacts f) {
  std::string target = textfile_target(textfile_path(pattern, f));
  if (f.exit_status != 0) {
    // No earlier file: never succeeded as far as this file knows. Ours is
    // small; a huge file there is not ours and is read no further.
    std::string old(1 << 20, '\0');
    std::ifstream in(target, std::ios::binary);
    in.read(old.data(), static_cast<std::streamsize>(old.size()));
    old.resize(in ? old.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    f.last_success_timestamp_seconds = previous_last_success(old, f).value_or(0);
  }
  util::write_atomically(target, metrics_text(f));
}

// Pushes `f` to its group. A failed run's push leaves out the last success
// time and uses POST, which replaces only the metrics it names: the group
// keeps the time of the last run that succeeded.
void push_group(const std::string& base, RunFacts f) {
  bool succeeded = f.exit_status == 0;
  if (!succeeded) f.last_success_timestamp_seconds.reset();
  push_metrics(pushgateway_url(base, f), metrics_text(f), /*replace=*/succeeded);
  if (f.shard && f.shard->index == 0) {
    try {
      for (const auto& group : delete_stale_shard_groups(base, f)) {
        logger().info("stale shard group deleted", {{"group", group}});
      }
    } catch (const std::exception& e) {
      logger().warning("stale shard groups not deleted", {{"error", util::describe_exception(e)}});
    }
  }
}

}  // namespace

void finish_run(const RunFrame& frame, int status, std::chrono::steady_clock::time_point start) {
  if (frame.check) return;  // a check writes nothing anywhere
  if (run_finished.exchange(true)) return;
  try {
    if (stop_requested()) announce_stop();
    auto& tally = run_tally();
    RunFacts f;
    f.program = frame.program;
    f.freq = frame.freq;
    // The metrics name the ESCO as stored, so "north" and "NORTH" are one
    // series; the summary keeps the code as the run was given it.
    std::optional<std::string> given = frame.esco;
    if (given && given->empty()) given.reset();
    f.esco = given && tally.esco_code() ? tally.esco_code() : given;
    f.shard = frame.run.shard;
    f.items = tally.items();
    f.succeeded = tally.succeeded_count();
    f.failed = tally.failed_count();
    f.skipped = tally.skipped_count();
    f.not_started = tally.not_started_count();
    // Units an escaped error broke off count as failed, so the outcomes
    // always add up to the items.
    if (f.items > f.succeeded + f.failed + f.skipped) f.failed = f.items - f.succeeded - f.skipped;
    f.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.exit_status = status;
    f.end_timestamp_seconds = unix_now();
    f.last_success_timestamp_seconds = f.end_timestamp_seconds;
    if (frame.fleet_sync_metrics) {
      f.metric_failures = tally.metric_failures();
      f.metrics_not_started = tally.metrics_not_started();
    }
    f.topups_awaiting_check = tally.topups_awaiting_check();
    std::optional<MetricsSettings> metrics;
    try {
      metrics = load_metrics_settings();
    } catch (const std::exception&) {
      // A malformed metrics setting was reported at start: no metrics.
    }
    if (metrics && metrics->textfile) {
      try {
        write_textfile(*metrics->textfile, f);
      } catch (const std::exception& e) {
        logger().warning("metrics textfile not written", {{"error", util::describe_exception(e)}});
      }
    }
    if (metrics && metrics->pushgateway) {
      try {
        push_group(*metrics->pushgateway, f);
      } catch (const std::exception& e) {
        logger().warning("metrics push failed", {{"error", util::describe_exception(e)}});
      }
    }
    util::Fields fields = {{"program", f.program}, {"esco", given ? util::Fields(*given) : util::Fields(nullptr)}};
    if (f.shard) fields["shard"] = f.shard->label();
    fields["items"] = f.items;
    fields["succeeded"] = f.succeeded;
    fields["failed"] = f.failed;
    fields["skipped"] = f.skipped;
    fields["duration_seconds"] = std::round(f.duration_seconds * 1000) / 1000;
    fields["exit_status"] = f.exit_status;
    if (stop_requested()) fields["interrupted"] = true;
    if (auto service = tally.outage()) fields["unreachable"] = util::unreachable_name(*service);
    if (auto error = tally.error()) fields["error"] = *error;
    // Written whatever LOG_LEVEL says: it is what an operator reads first.
    util::log_always(logger(), util::Level::info, "run summary", fields);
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
  {
    std::lock_guard lock(pending_mu);
    pending_error.reset();
  }
  if (frame.settings_status != 0) {
    // A malformed setting, already reported: the options only give the
    // summary and the metrics their labels.
    try {
      app.parse(argc, argv);
      if (frame.sharded) frame.run.shard = frame.shard_text ? parse_shard(*frame.shard_text) : frame.env_shard;
    } catch (...) {
    }
    finish_run(frame, frame.settings_status, start);
    return frame.settings_status;
  }
  return util::program_main(
      app, argc, argv,
      [&] {
        // Resolved here so a malformed --shard is a usage error the summary
        // still reports; the environment's pair waits for the job's checks.
        if (frame.sharded) {
          if (frame.shard_text) {
            frame.run.shard = parse_shard(*frame.shard_text);
          } else if (frame.env_shard_error) {
            std::lock_guard lock(pending_mu);
            pending_error = frame.env_shard_error;
          } else {
            frame.run.shard = frame.env_shard;
          }
        }
        int status = body();
        // A stop that came after the last unit still ends as a stop: the
        // scheduler asked for it, and the summary says interrupted.
        if (status == 0 && frame.graceful_stop && stop_requested()) return stop_status();
        // Below the outage limit too: a run none of whose units could reach
        // its service did nothing, however few they were. Judged over the
        // whole run, so a later pass that got through clears it.
        if (status == 0 && !stop_requested()) {
          if (auto service = run_tally().every_unit_unreachable()) {
            report_outage_of_all(logger(), run_tally().units_ran(), *service);
            return 1;
          }
        }
        return status;
      },
      [&](int status) { finish_run(frame, status, start); });
}

}  // namespace meterops::jobs
