#include "jobs/run_metrics.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/settings.hpp"
#include "util/supabase.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace meterops::jobs {

namespace {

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
  s.precision(17);
  s << v;
  return s.str();
}

bool plain_path_text(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) return false;
  }
  return text != "." && text != "..";
}

}  // namespace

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
                               util::valid_utf8(util::without_user_info(url)) + "'");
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
  if (f.topups_awaiting_check) {
    head("meterops_topups_awaiting_check",
         "Top-ups in pushing_token or unconfirmed_token_push when the last run started, waiting for a check.");
    out += "meterops_topups_awaiting_check{" + labels + "} " + std::to_string(*f.topups_awaiting_check) + "\n";
  }
  if (f.metric_failures) {
    head("meterops_metric_failures", "Failed metric syncs of the last run, by syncer.");
    for (const auto& [metric, n] : *f.metric_failures) {
      out +=
          "meterops_metric_failures{" + labels + ",metric=\"" + label_value(metric) + "\"} " + std::to_string(n) + "\n";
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

void push_metrics(const std::string& url, const std::string& text) {
  util::http_request({.method = "PUT",
                      .url = url,
                      .headers = {"Content-Type: text/plain; version=0.0.4; charset=utf-8"},
                      .body = text,
                      .connect_timeout_seconds = util::rest_connect_timeout_seconds(),
                      .timeout_seconds = util::rest_timeout_seconds(),
                      .max_answer_bytes = 512,
                      .throw_on_error_status = true});
}

}  // namespace meterops::jobs
