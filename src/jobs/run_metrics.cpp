#include "jobs/run_metrics.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "util/errors.hpp"
#include "util/settings.hpp"
#include "util/supabase.hpp"
#include "util/text.hpp"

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
  if (f.topups_awaiting_check) {
    head("meterops_topups_awaiting_check",
         "Top-ups in pushing_token or unconfirmed_token_push when the last run started, waiting for a check.");
    out += "meterops_topups_awaiting_check{" + labels + "} " + std::to_string(*f.topups_awaiting_check) + "\n";
  }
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

}  // namespace meterops::jobs
