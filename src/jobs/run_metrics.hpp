// A finished run's figures as Prometheus metrics: the text exposition (a
// textfile for the node exporter) and the Pushgateway group it is pushed to.
//
//   auto text = jobs::metrics_text(facts);
//   jobs::push_metrics(jobs::pushgateway_url(base, facts), text);
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jobs/shard.hpp"

namespace meterops::jobs {

// METRICS_TEXTFILE, METRICS_PUSHGATEWAY and METRICS_PUSH_TIMEOUT_SECONDS,
// read and checked now (programs call it at start, through the service
// settings): ValueError naming the variable for a textfile with an unknown
// placeholder, in a folder that does not exist, or naming something other
// than a regular file (a symlink is followed); a Pushgateway that is not an
// http:// or https:// URL with a host; a time-out that is not a whole number
// of seconds of at least 1.
struct MetricsSettings {
  // May hold {program}, {freq}, {esco} and {shard}, filled in at the end of
  // the run, so one setting serves every schedule and shard.
  std::optional<std::string> textfile;
  std::optional<std::string> pushgateway;
  long push_timeout_seconds = 10;
};
const MetricsSettings& load_metrics_settings();

// The figures of one finished run.
struct RunFacts {
  std::string program;
  std::string freq;                 // fleet_sync's run frequency; empty elsewhere
  std::optional<std::string> esco;  // the code as stored; none for the whole fleet
  std::optional<Shard> shard;
  // items = succeeded + failed + skipped; not_started is the part of
  // skipped that a stop or an outage left unstarted.
  std::size_t items = 0, succeeded = 0, failed = 0, skipped = 0, not_started = 0;
  double duration_seconds = 0;
  int exit_status = 0;
  double end_timestamp_seconds = 0;  // Unix time
  // Unix time of the last run that ended 0 (0: none known); none: leave the
  // value the Pushgateway holds as it is.
  std::optional<double> last_success_timestamp_seconds;
  std::optional<std::map<std::string, std::size_t>> metric_failures;  // fleet_sync only
  // fleet_sync only: per syncer, the meters on which a stop or an outage left it unstarted.
  std::optional<std::map<std::string, std::size_t>> metrics_not_started;
  std::optional<std::size_t> topups_awaiting_check;  // token_dispatch_batch only
};

// The Prometheus text exposition of `facts`: HELP and TYPE for every
// metric, labels program, freq, esco ("all" for the whole fleet),
// shard_index and shard_count (0 and 1 unsharded).
std::string metrics_text(const RunFacts& facts);

// The value of meterops_run_last_success_timestamp_seconds with the same
// labels as `facts` in an earlier exposition `text`, if it holds one.
std::optional<double> previous_last_success(const std::string& text, const RunFacts& facts);

// METRICS_TEXTFILE's `pattern` with its placeholders filled in from `facts`
// (each value reduced to letters, digits, '.', '_' and '-').
std::string textfile_path(const std::string& pattern, const RunFacts& facts);

// The file a textfile `path` is written to: a symlink's target, followed.
// ValueError naming METRICS_TEXTFILE when that is neither absent nor a
// regular file (a device, a FIFO, a folder).
std::string textfile_target(const std::string& path);

// "<base>/metrics/job/<program>/freq/<freq>/esco/<code or all>/shard/<index>";
// an empty freq and a code that is not plain URL text go in their @base64 forms.
std::string pushgateway_url(const std::string& base, const RunFacts& facts);

// Sends `text` to the group `url`, bounded by METRICS_PUSH_TIMEOUT_SECONDS:
// PUT (the group replaced) when `replace`, else POST (only the metrics the
// text names replaced, so a failed run keeps the last success time). Throws
// util::ConnectError or util::GeneralError (without the URL's user
// information) on failure or a status other than 2xx.
void push_metrics(const std::string& url, const std::string& text, bool replace = true);

// After shard 0 of N has pushed: deletes the Pushgateway groups of shards
// N and above of the same program, freq and esco (left by a run with more
// shards), one DELETE each. Returns the groups deleted; throws like
// push_metrics when the groups cannot be listed.
std::vector<std::string> delete_stale_shard_groups(const std::string& base, const RunFacts& facts);

}  // namespace meterops::jobs
