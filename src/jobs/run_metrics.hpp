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

#include "jobs/shard.hpp"

namespace meterops::jobs {

// METRICS_TEXTFILE and METRICS_PUSHGATEWAY, read and checked now (programs
// call it at start, through the service settings): ValueError naming the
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
  double end_timestamp_seconds = 0;                                   // Unix time
  std::optional<std::map<std::string, std::size_t>> metric_failures;  // fleet_sync only
  std::optional<std::size_t> topups_awaiting_check;                   // token_dispatch_batch only
};

// The Prometheus text exposition of `facts`: HELP and TYPE for every metric,
// labels program, esco ("" for the whole fleet) and, when sharded, shard.
std::string metrics_text(const RunFacts& facts);

// "<base>/metrics/job/<program>/esco/<code or all>[/shard@base64/<I/N in base64url>]";
// a code that is not plain URL text goes as esco@base64 as well.
std::string pushgateway_url(const std::string& base, const RunFacts& facts);

// PUTs `text` to `url`, bounded by the database REST time-outs; throws
// util::ConnectError or util::GeneralError (without the URL's user
// information) on failure or a status other than 2xx.
void push_metrics(const std::string& url, const std::string& text);

}  // namespace meterops::jobs
