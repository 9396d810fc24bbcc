#include "jobs/run_outcome.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "util/errors.hpp"
#include "util/program.hpp"
#include "util/settings.hpp"
#include "util/supabase.hpp"
#include "util/text.hpp"

namespace meterops::jobs {

namespace {

const util::Logger& logger() {
  static const util::Logger log = util::get_logger("jobs.run_outcome", __FILE__);
  return log;
}

std::optional<std::uint64_t> whole_number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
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
  for (char c : util::valid_utf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// The URL without "user:password@", for messages.
std::string without_user_info(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto host_start = scheme + 3;
  auto path = url.find('/', host_start);
  auto at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

bool plain_path_text(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) return false;
  }
  return text != "." && text != "..";
}

}  // namespace

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Shard::label() const { return std::to_string(index) + "/" + std::to_string(count); }

bool Shard::holds(std::string_view serial) const { return fnv1a64(serial) % count == index; }

Shard parse_shard(const std::string& text, const std::string& what) {
  auto slash = text.find('/');
  auto index = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
  auto count = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) {
    throw util::UsageError(what + " must be I/N with whole numbers 0 <= I < N, not '" + util::valid_utf8(text) + "'");
  }
  return {*index, *count};
}

std::optional<Shard> shard_from_environment() {
  auto index = util::env_text("JOB_COMPLETION_INDEX");
  auto count = util::env_text("SHARD_COUNT");
  if (!index || !count) return std::nullopt;
  return parse_shard(*index + "/" + *count, "JOB_COMPLETION_INDEX/SHARD_COUNT");
}

void RunTally::metric_failed(const std::string& metric) {
  std::lock_guard lock(mu_);
  ++metric_failures_[metric];
}

void RunTally::reset() {
  items_ = succeeded_ = failed_ = skipped_ = 0;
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

void log_shard_kept(const util::Logger& log, const Shard& shard, std::size_t kept, std::size_t all) {
  log.info("shard " + shard.label() + " keeps " + std::to_string(kept) + " of " + std::to_string(all),
           {{"shard", shard.label()}});
}

void report_dry_run(const util::Logger& log, const std::string& what) {
  log.info("dry run: would " + what);
  run_tally().skipped();
}

const MetricsSettings& load_metrics_settings() {
  static const MetricsSettings settings = [] {
    MetricsSettings s;
    s.textfile = util::env_text("METRICS_TEXTFILE");
    if (s.textfile) {
      namespace fs = std::filesystem;
      fs::path path(*s.textfile);
      fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
      std::error_code ec;
      if (path.filename().empty() || !fs::is_directory(folder, ec)) {
        throw util::ValueError("METRICS_TEXTFILE must name a file in an existing folder, not '" +
                               util::valid_utf8(*s.textfile) + "'");
      }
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
                               util::valid_utf8(without_user_info(url)) + "'");
      }
    }
    return s;
  }();
  return settings;
}

std::string metrics_text(const RunFacts& f) {
  std::string labels = "program=\"" + label_value(f.program) + "\",esco=\"" + label_value(f.esco.value_or("")) + "\"";
  if (f.shard) labels += ",shard=\"" + label_value(f.shard->label()) + "\"";
  std::string out;
  auto head = [&](const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  };
  head("meterops_run_items", "Units of the last run that reached the worker stage, by outcome.");
  for (auto [outcome, n] : {std::pair{"succeeded", f.succeeded}, {"failed", f.failed}, {"skipped", f.skipped}}) {
    out += "meterops_run_items{" + labels + ",outcome=\"" + outcome + "\"} " + std::to_string(n) + "\n";
  }
  head("meterops_run_duration_seconds", "Wall time of the last run.");
  out += "meterops_run_duration_seconds{" + labels + "} " + number(f.duration_seconds) + "\n";
  head("meterops_run_exit_status", "Exit status of the last run (0 when it ended normally).");
  out += "meterops_run_exit_status{" + labels + "} " + std::to_string(f.exit_status) + "\n";
  head("meterops_run_last_end_timestamp_seconds", "Unix time at which the last run ended.");
  out += "meterops_run_last_end_timestamp_seconds{" + labels + "} " + number(f.end_timestamp_seconds) + "\n";
  if (f.metric_failures) {
    head("meterops_metric_failures", "Failed metric syncs of the last run, by syncer.");
    for (const auto& [metric, n] : *f.metric_failures) {
      out += "meterops_metric_failures{" + labels + ",metric=\"" + label_value(metric) + "\"} " + std::to_string(n) + "\n";
    }
  }
  return out;
}

std::string pushgateway_url(const std::string& base, const RunFacts& f) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/metrics/job/" + f.program;  // one of our program names
  std::string code = f.esco.value_or("");
  if (code.empty()) {
    url += "/esco/all";
  } else if (plain_path_text(code)) {
    url += "/esco/" + code;
  } else {
    url += "/esco@base64/" + base64url(code);
  }
  if (f.shard) url += "/shard@base64/" + base64url(f.shard->label());
  return url;
}

void write_atomically(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw util::GeneralError("cannot write " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw util::GeneralError("cannot write " + temp.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw util::GeneralError("cannot write " + temp.string() + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw util::GeneralError("cannot rename " + temp.string() + " to " + path + ": " + std::strerror(err));
  }
}

void push_metrics(const std::string& url, const std::string& text) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw util::GeneralError("cannot start an HTTP request");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; version=0.0.4; charset=utf-8");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, util::rest_connect_timeout_seconds());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, util::rest_timeout_seconds());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    if (s->size() < 512) s->append(data, std::min<std::size_t>(size * n, 512 - s->size()));
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(c);
  std::string where = without_user_info(url);
  if (rc != CURLE_OK) {
    std::string message = "cannot reach " + where + ": " + curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_OPERATION_TIMEDOUT) {
      throw util::ConnectError(message);
    }
    throw util::GeneralError(message);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code >= 300) {
    throw util::GeneralError(where + " answered " + std::to_string(code) + ": " + util::valid_utf8(answer));
  }
}

void add_run_options(CLI::App& app, RunFrame& frame, RunOptionSet set) {
  if (set.shard) {
    app.add_option("--shard", frame.shard_text, "Handle only shard I of N of the items (by a hash of the meter serial)");
    frame.sharded = true;
  }
  if (set.dry_run) {
    app.add_flag("--dry-run", frame.run.dry_run, "Select as usual, then only log what would be done");
  }
}

void finish_run(const RunFrame& frame, int status, std::chrono::steady_clock::time_point start) {
  try {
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
    const auto& metrics = load_metrics_settings();
    if (metrics.textfile || metrics.pushgateway) {
      std::string text = metrics_text(f);
      if (metrics.textfile) {
        try {
          write_atomically(*metrics.textfile, text);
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
    util::Fields fields = {{"program", f.program},
                           {"esco", f.esco ? util::Fields(*f.esco) : util::Fields(nullptr)}};
    if (f.shard) fields["shard"] = f.shard->label();
    fields["items"] = f.items;
    fields["succeeded"] = f.succeeded;
    fields["failed"] = f.failed;
    fields["skipped"] = f.skipped;
    fields["duration_seconds"] = std::round(f.duration_seconds * 1000) / 1000;
    fields["exit_status"] = f.exit_status;
    logger().info("run summary", fields);
  } catch (...) {
    // The run's own status stands whatever happens here.
  }
}

int fleet_program_main(CLI::App& app, int argc, char** argv, RunFrame& frame, const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  run_tally().reset();
  return util::program_main(
      app, argc, argv,
      [&] {
        // Resolved here so a malformed shard is a usage error the summary still reports.
        if (frame.sharded) frame.run.shard = frame.shard_text ? parse_shard(*frame.shard_text) : shard_from_environment();
        return body();
      },
      [&](int status) { finish_run(frame, status, start); });
}

}  // namespace meterops::jobs
