/*
 * Turns a finished run's figures into Prometheus text and delivers it, either as a textfile path
 * or as a Pushgateway group. load_metrics_settings reads and checks the three environment
 * variables once per process. textfile_path and textfile_target resolve the file the text goes to,
 * while pushgateway_url and push_metrics address and send the group. delete_stale_shard_groups
 * removes groups of shard indexes at or above the current count. labels_of, textfile_path and
 * group_path all derive esco and shard through esco_value and shard_index, so labels, file name
 * and group describe the same run. previous_last_success reads the last-success value back out of
 * an earlier exposition with identical labels.
 */
#include "jobs/run_metrics.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "net/http.hpp"
#include "util/settings.hpp"
#include "util/supabase.hpp"
#include "util/text.hpp"
#include "net/url.hpp"

namespace meterops::jobs {

namespace {

// Each 3 bytes become 4 characters of the URL-safe alphabet. A trailing single byte gives 2
// characters and a trailing pair gives 3. Example: "ab" is v = 0x616200, whose 6-bit groups 24, 22
// and 8 give "YWI".
std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // The loop condition stops before an incomplete triple, so 0, 1 or 2 bytes remain for the
  // branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
  }
  return out;  // unpadded, as the Pushgateway accepts it
}

// Label values: backslash, double quote and line feed escaped.
std::string label_value(const std::string& text) {
  std::string out;
  // The text is made valid UTF-8 before escaping, so a"b becomes a\"b inside the quotes.
  for (char c : util::valid_utf8(text)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  std::ostringstream s;
  // 17 significant digits are enough to read any double back unchanged. Default formatting still
  // prints 1.5 as 1.5.
  s.precision(17);
  s << v;
  return s.str();
}

bool plain_path_text(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Only unreserved URL characters pass. "." and ".." are refused below because a path segment
    // of either would be collapsed.
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) return false;
  }
  return text != "." && text != "..";
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// These are the names check_placeholders accepts. textfile_path has its own table of the same
// names, and the two must stay in step.
const char* const kPlaceholders[] = {"{program}", "{freq}", "{esco}", "{shard}"};

// The placeholder-free form check of a METRICS_TEXTFILE pattern: every '{'
// opens one of the known placeholders.
void check_placeholders(const std::string& pattern) {
  // Each '{' must begin a complete known name: "/m/{program}-{shard}.prom" passes, while
  // "/m/{run}.prom" or "/m/{program" throws.
  for (std::size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) {
    bool known = false;
    for (const char* p : kPlaceholders) known = known || pattern.compare(at, std::strlen(p), p) == 0;
    if (!known) {
      throw util::ValueError("METRICS_TEXTFILE may hold only {program}, {freq}, {esco} and {shard}, not '" +
                             util::valid_utf8(pattern) + "'");
    }
  }
}

// Used only for the error message. Regular files and not_found never reach it, because
// textfile_target lets them through first.
const char* kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// An absent esco and an empty one both give "all".
std::string esco_value(const RunFacts& f) { return f.esco && !f.esco->empty() ? *f.esco : "all"; }
std::uint64_t shard_index(const RunFacts& f) { return f.shard ? f.shard->index : 0; }
std::uint64_t shard_count(const RunFacts& f) { return f.shard ? f.shard->count : 1; }

std::string labels_of(const RunFacts& f) {
  // Example with program fleet_sync, freq daily and no esco or shard:
  // program="fleet_sync",freq="daily",esco="all",shard_index="0",shard_count="1".
  return "program=\"" + label_value(f.program) + "\",freq=\"" + label_value(f.freq) + "\",esco=\"" +
         label_value(esco_value(f)) + "\",shard_index=\"" + std::to_string(shard_index(f)) + "\",shard_count=\"" +
         std::to_string(shard_count(f)) + "\"";
}

// "/name/value", or "/name@base64/..." when the value is not plain URL text
// ("=" for an empty value, as the Pushgateway reads it).
std::string group_part(const std::string& name, const std::string& value) {
  if (value.empty()) return "/" + name + "@base64/=";
  if (plain_path_text(value)) return "/" + name + "/" + value;
  // Example: esco "a b" is not plain, so it becomes "/esco@base64/YSBi".
  return "/" + name + "@base64/" + base64url(value);
}

std::string group_path(const std::string& program, const std::string& freq, const std::string& esco,
                       std::uint64_t shard) {
  // Only freq and esco pass through group_part. program goes into the path as given and shard as a
  // decimal index.
  return "/metrics/job/" + program + group_part("freq", freq) + group_part("esco", esco) + "/shard/" +
         std::to_string(shard);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

const MetricsSettings& load_metrics_settings() {
  // A throw while the static is being initialised leaves it uninitialised, so a later call runs
  // every check again.
  static const MetricsSettings settings = [] {
    MetricsSettings s;
    s.textfile = util::env_text("METRICS_TEXTFILE");
    if (s.textfile) {
      const std::string& pattern = *s.textfile;
      check_placeholders(pattern);
      fs::path path(pattern);
      // A pattern with no folder part is checked against the current directory.
      std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
      std::error_code ec;
      // A folder that still holds a placeholder cannot be checked until its values are known. A
      // pattern ending in '/' has no file name and throws.
      if (path.filename().empty() || (folder.find('{') == std::string::npos && !fs::is_directory(folder, ec))) {
        throw util::ValueError("METRICS_TEXTFILE must name a file in an existing folder, not '" +
                               util::valid_utf8(pattern) + "'");
      }
      // A fixed name is checked now; a pattern once its values are known.
      if (pattern.find('{') == std::string::npos) textfile_target(pattern);
    }
    s.pushgateway = util::env_text("METRICS_PUSHGATEWAY");
    if (s.pushgateway) {
      const std::string& url = *s.pushgateway;
      auto scheme = url.find("://");
      std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
      std::string rest = scheme == std::string::npos ? "" : url.substr(scheme + 3);
      std::string host = rest.substr(0, rest.find('/'));
      if ((name != "http" && name != "https") || host.empty() || host.back() == '@' ||
          rest.find_first_of("?# \t\r\n") != std::string::npos) {
        throw util::ValueError("METRICS_PUSHGATEWAY must be an http:// or https:// URL with a host, not '" +
                               util::valid_utf8(util::without_user_info(url)) + "'");
      }
    }
    s.push_timeout_seconds =
        static_cast<long>(util::env_int_in("METRICS_PUSH_TIMEOUT_SECONDS", 10, 1, util::kMaxTimeoutSeconds));
    return s;
  }();
  return settings;
}

std::string metrics_text(const RunFacts& f) {
  std::string labels = labels_of(f);
  std::string out;
  auto head = [&](const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  };
  head("meterops_run_items",
       "Units of the last run that reached the worker stage, by outcome (not_started: left by a stop or an outage).");
  // not_started is capped at skipped and the rest stays skipped. With skipped 5 and not_started 7,
  // the lines read skipped 0 and not_started 5, so the four outcomes still sum to succeeded,
  // failed and skipped.
  std::size_t skipped = f.skipped - std::min(f.skipped, f.not_started);
  for (auto [outcome, n] : {std::pair{"succeeded", f.succeeded},
                            {"failed", f.failed},
                            {"skipped", skipped},
                            {"not_started", std::min(f.skipped, f.not_started)}}) {
    out += "meterops_run_items{" + labels + ",outcome=\"" + outcome + "\"} " + std::to_string(n) + "\n";
  }
  head("meterops_run_duration_seconds", "Wall time of the last run.");
  out += "meterops_run_duration_seconds{" + labels + "} " + number(f.duration_seconds) + "\n";
  head("meterops_run_exit_status", "Exit status of the last run (0 when it ended normally).");
  out += "meterops_run_exit_status{" + labels + "} " + std::to_string(f.exit_status) + "\n";
  head("meterops_run_last_end_timestamp_seconds", "Unix time at which the last run ended.");
  out += "meterops_run_last_end_timestamp_seconds{" + labels + "} " + number(f.end_timestamp_seconds) + "\n";
  // With no value, this metric is left out of the text altogether.
  if (f.last_success_timestamp_seconds) {
    head("meterops_run_last_success_timestamp_seconds",
         "Unix time at which the last run that ended with status 0 ended (0: none yet).");
    out += "meterops_run_last_success_timestamp_seconds{" + labels + "} " + number(*f.last_success_timestamp_seconds) +
           "\n";
  }
  if (f.topups_awaiting_check) {
    head("meterops_topups_awaiting_check",
         "Top-ups in pushing_token or unconfirmed_token_push when the last run started, waiting for a check.");
    out += "meterops_topups_awaiting_check{" + labels + "} " + std::to_string(*f.topups_awaiting_check) + "\n";
  }
  if (f.metric_failures) {
    head("meterops_metric_failures", "Meters on which a syncer failed in the last run, by syncer (every enabled one).");
    for (const auto& [metric, n] : *f.metric_failures) {
      out +=
          "meterops_metric_failures{" + labels + ",metric=\"" + label_value(metric) + "\"} " + std::to_string(n) + "\n";
    }
  }
  if (f.metrics_not_started) {
    head("meterops_metric_not_started",
         "Meters on which a stop or an outage left a syncer unstarted in the last run, by syncer (every enabled one).");
    for (const auto& [metric, n] : *f.metrics_not_started) {
      out += "meterops_metric_not_started{" + labels + ",metric=\"" + label_value(metric) + "\"} " + std::to_string(n) +
             "\n";
    }
  }
  return out;
}

std::optional<double> previous_last_success(const std::string& text, const RunFacts& f) {
  // The prefix carries the exact labels in the same order plus the space, so only a line for this
  // program, freq, esco and shard matches.
  std::string prefix = "meterops_run_last_success_timestamp_seconds{" + labels_of(f) + "} ";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) {
      std::string value = text.substr(at + prefix.size(), end - at - prefix.size());
      char* stop = nullptr;
      double v = std::strtod(value.c_str(), &stop);
      // Only the first matching line is read. Its value must parse completely and be finite and
      // non-negative, or the result is none without trying further lines.
      if (stop != value.c_str() && *stop == '\0' && std::isfinite(v) && v >= 0) return v;
      return std::nullopt;
    }
    // When the last line has no line feed, at moves past the end and the loop stops.
    at = end + 1;
  }
  return std::nullopt;
}

std::string textfile_path(const std::string& pattern, const RunFacts& f) {
  auto safe = [](std::string v) {
    for (char& c : v) {
      // Replacement works byte by byte, so "N/A" becomes "N_A" and a multi-byte UTF-8 character
      // becomes several underscores.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
    }
    // A whole value of "." or ".." would climb or stay in the folder, so it becomes "_".
    if (v == "." || v == "..") v = "_";
    return v;
  };
  const std::pair<const char*, std::string> values[] = {{"{program}", safe(f.program)},
                                                        {"{freq}", safe(f.freq)},
                                                        {"{esco}", safe(esco_value(f))},
                                                        {"{shard}", std::to_string(shard_index(f))}};
  std::string out;
  for (std::size_t at = 0; at < pattern.size();) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      std::size_t n = std::strlen(name);
      if (pattern.compare(at, n, name) == 0) {
        out += value;
        at += n;
        replaced = true;
        break;
      }
    }
    // Text that matches no placeholder is copied one character at a time.
    if (!replaced) out += pattern[at++];
  }
  return out;
}

std::string textfile_target(const std::string& path) {
  fs::path target(path);
  std::error_code ec;
  // Follow a chain of links by hand so a dangling one still names its file.
  for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    // After 40 links the chain is treated as a loop.
    if (hops == 40) throw util::ValueError("METRICS_TEXTFILE '" + util::valid_utf8(path) + "' is a symlink loop");
    fs::path next = fs::read_symlink(target, ec);
    // If a link cannot be read, the chain stops there and the last target is used.
    if (ec) break;
    // A relative link target is resolved against the folder of the link.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  auto status = fs::status(target, ec);
  // A status error lets the target through without a throw. not_found passes so the file can be
  // created later.
  if (!ec && status.type() != fs::file_type::regular && status.type() != fs::file_type::not_found) {
    throw util::ValueError("METRICS_TEXTFILE must name a regular file or none yet, not '" + util::valid_utf8(path) +
                           "' (" + kind_of(status.type()) + ")");
  }
  return target.string();
}

std::string pushgateway_url(const std::string& base, const RunFacts& f) {
  return without_trailing_slashes(base) + group_path(f.program, f.freq, esco_value(f), shard_index(f));
}

void push_metrics(const std::string& url, const std::string& text, bool replace) {
  long timeout = load_metrics_settings().push_timeout_seconds;
  util::http_request({.method = replace ? "PUT" : "POST",
                      .url = url,
                      .headers = {"Content-Type: text/plain; version=0.0.4; charset=utf-8"},
                      .body = text,
                      .connect_timeout_seconds = timeout,
                      .timeout_seconds = timeout,
                      .max_answer_bytes = 512,
                      .throw_on_error_status = true});
}

std::vector<std::string> delete_stale_shard_groups(const std::string& base, const RunFacts& f) {
  long timeout = load_metrics_settings().push_timeout_seconds;
  std::string root = without_trailing_slashes(base);
  auto listing = util::http_request({.url = root + "/api/v1/metrics",
                                     .connect_timeout_seconds = timeout,
                                     .timeout_seconds = timeout,
                                     .max_answer_bytes = 64 << 20,
                                     .throw_on_error_status = true});
  // Parsing with exceptions off turns bad JSON into a discarded value, which fails is_object and
  // leads to the GeneralError below.
  auto answer = nlohmann::json::parse(listing.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
    throw util::GeneralError("the Pushgateway's group list is not what its API gives");
  }
  auto label = [](const nlohmann::json& labels, const char* name) {
    return labels.contains(name) && labels[name].is_string() ? labels[name].get<std::string>() : std::string();
  };
  std::vector<std::string> deleted;
  for (const auto& group : answer["data"]) {
    // A malformed group is skipped rather than failing the whole cleanup.
    if (!group.is_object() || !group.contains("labels") || !group["labels"].is_object()) continue;
    const auto& labels = group["labels"];
    // A missing or non-string label reads as empty, so such a group only matches when the run's
    // value is empty too.
    if (label(labels, "job") != f.program || label(labels, "freq") != f.freq ||
        label(labels, "esco") != esco_value(f)) {
      continue;
    }
    std::string shard = label(labels, "shard");
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(shard.data(), shard.data() + shard.size(), index);
    // Only a label that is wholly decimal and at least shard_count is deleted. With a count of 3
    // and groups 0 to 4, groups 3 and 4 go.
    if (shard.empty() || ec != std::errc() || end != shard.data() + shard.size() || index < shard_count(f)) continue;
    // The path is rebuilt through group_path, so it uses the same encoding the push used.
    std::string path = group_path(f.program, f.freq, esco_value(f), index);
    // A failing DELETE throws out of the loop. Later groups then stay, and the paths already
    // deleted are not returned.
    util::http_request({.method = "DELETE",
                        .url = root + path,
                        .connect_timeout_seconds = timeout,
                        .timeout_seconds = timeout,
                        .max_answer_bytes = 512,
                        .throw_on_error_status = true});
    deleted.push_back(path);
  }
  return deleted;
}

}  // namespace meterops::jobs
