// How a fleet run ends, for the operator who schedules it: the tally of the
// units that reached the worker stage, the "run summary" record written as
// the last log line on every way out, the same figures as Prometheus metrics
// (a textfile for the node exporter, or a Pushgateway), and the shard of the
// fleet a run covers.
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

#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// FNV-1a, 64 bits, of the bytes of `text`: the shard hash of a meter serial.
std::uint64_t fnv1a64(std::string_view text);

// Shard `index` of `count` (0 <= index < count).
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
  std::string label() const;  // "I/N"
  // True when `serial` falls into this shard: fnv1a64(serial) mod count == index.
  bool holds(std::string_view serial) const;
};

// "I/N" with whole numbers 0 <= I < N; util::UsageError naming `what` otherwise.
Shard parse_shard(const std::string& text, const std::string& what = "--shard");

// The shard a Kubernetes Indexed Job gives: JOB_COMPLETION_INDEX and
// SHARD_COUNT, both set; none when either is unset or empty. A malformed pair
// is a util::UsageError naming the variables.
std::optional<Shard> shard_from_environment();

// The units of one run. Safe from many threads.
class RunTally {
 public:
  void add_items(std::size_t n) { items_ += n; }
  void succeeded(std::size_t n = 1) { succeeded_ += n; }
  void failed(std::size_t n = 1) { failed_ += n; }
  void skipped(std::size_t n = 1) { skipped_ += n; }
  // One failure of the syncer `metric` (fleet_sync).
  void metric_failed(const std::string& metric);
  void reset();

  std::size_t items() const { return items_; }
  std::size_t succeeded_count() const { return succeeded_; }
  std::size_t failed_count() const { return failed_; }
  std::size_t skipped_count() const { return skipped_; }
  std::map<std::string, std::size_t> metric_failures() const;

 private:
  std::atomic<std::size_t> items_{0}, succeeded_{0}, failed_{0}, skipped_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> metric_failures_;
};

// The tally of this process's run; the jobs count into it.
RunTally& run_tally();

// What a job needs to know of the run beyond its own options.
struct RunOptions {
  bool dry_run = false;        // select as usual, then only say what would be done
  std::optional<Shard> shard;  // none: every item
};

// The line saying how many items a shard kept.
void log_shard_kept(const util::Logger& log, const Shard& shard, std::size_t kept, std::size_t all);

// Keeps the items whose serial (`serial_of(item)`) falls into `shard`; with a
// shard, logs how many were kept. Without one, `items` unchanged.
template <class T, class SerialOf>
std::vector<T> keep_shard(std::vector<T> items, const std::optional<Shard>& shard, SerialOf&& serial_of,
                          const util::Logger& log) {
  if (!shard) return items;
  std::size_t all = items.size();
  std::vector<T> kept;
  for (auto& item : items) {
    if (shard->holds(serial_of(item))) kept.push_back(std::move(item));
  }
  log_shard_kept(log, *shard, kept.size(), all);
  return kept;
}

// One "dry run: would <what>" line, counted as skipped.
void report_dry_run(const util::Logger& log, const std::string& what);

// METRICS_TEXTFILE and METRICS_PUSHGATEWAY, read and checked now (programs
// call it at start, through load_service_settings): ValueError naming the
// variable for a textfile whose folder does not exist, or a Pushgateway that
// is not an http:// or https:// URL with a host.
struct MetricsSettings {
  std::optional<std::string> textfile;
  std::optional<std::string> pushgateway;
};
const MetricsSettings& load_metrics_settings();

// The figures of one finished run.
struct RunFacts {
  std::string program;
  std::optional<std::string> esco;
  std::optional<Shard> shard;
  std::size_t items = 0, succeeded = 0, failed = 0, skipped = 0;
  double duration_seconds = 0;
  int exit_status = 0;
  double end_timestamp_seconds = 0;                      // Unix time
  std::optional<std::map<std::string, std::size_t>> metric_failures;  // fleet_sync only
};

// The Prometheus text exposition of `facts`: HELP and TYPE for every metric,
// labels program, esco ("" for the whole fleet) and, when sharded, shard.
std::string metrics_text(const RunFacts& facts);

// "<base>/metrics/job/<program>/esco/<code or all>[/shard@base64/<I/N in base64url>]";
// a code that is not plain URL text goes as esco@base64 as well.
std::string pushgateway_url(const std::string& base, const RunFacts& facts);

// Writes `text` to `path` through a file beside it and a rename, so a
// reader sees the old file or the new one, never a part. Throws on failure.
void write_atomically(const std::string& path, const std::string& text);

// PUTs `text` to `url`, bounded by the database REST time-outs; throws
// util::ConnectError or util::GeneralError (without the URL's user
// information) on failure or a status other than 2xx.
void push_metrics(const std::string& url, const std::string& text);

// A fleet program's run, as its main() sets it up.
struct RunFrame {
  explicit RunFrame(std::string name) : program(std::move(name)) {}
  std::string program;
  std::optional<std::string> esco;  // filled by option parsing
  RunOptions run;
  bool fleet_sync_metrics = false;  // adds meterops_metric_failures
  bool sharded = false;                   // takes --shard (set by add_run_options)
  std::optional<std::string> shard_text;  // --shard as given
};

struct RunOptionSet {
  bool shard = false;
  bool dry_run = false;
};

// --shard I/N (falling back to JOB_COMPLETION_INDEX with SHARD_COUNT) and
// --dry-run, as `set` asks. The shard is resolved when the run starts; a
// malformed one is a usage error (status 2).
void add_run_options(CLI::App& app, RunFrame& frame, RunOptionSet set);

// util::program_main for a fleet program: on every way out once the options
// are parsed (normal end, ExitRequest, escaped error) it writes the metrics
// the settings ask for, then the "run summary" record as the last log line.
int fleet_program_main(CLI::App& app, int argc, char** argv, RunFrame& frame, const std::function<int()>& body);

// The ending itself, for a run with the given `status` that started at
// `start`; never throws.
void finish_run(const RunFrame& frame, int status, std::chrono::steady_clock::time_point start);

}  // namespace meterops::jobs
