#include "util/logging.hpp"
#include "util/log_always.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/errors.hpp"
#include "util/settings.hpp"

namespace meterops::util {

namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::info)};
  std::atomic<bool> json{false};
  std::mutex capture_mu;
  std::vector<LogCapture*> captures;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;

  State() {
    if (const char* l = std::getenv("LOG_LEVEL")) {
      if (auto parsed = parse_level(l)) level = static_cast<int>(*parsed);
    }
    if (const char* f = std::getenv("LOG_FORMAT")) {
      std::string v(f);
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      json = v == "json";
    }
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%v");
  }
};

State& state() {
  static State s;
  return s;
}

std::string now_iso() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// A C1 control (U+0080..U+009F) in UTF-8: 0xC2 then 0x80..0x9F. Terminals
// may act on it like on ESC.
bool c1_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends valid UTF-8 `s` with every control character (C0, DEL, C1) as its
// JSON escape: a console line can neither be broken nor repaint the
// terminal. `quoted` also escapes '"' and '\\' (the inside of a quoted value).
void append_escaped_valid(std::string& out, std::string_view s, bool quoted) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool c1 = c1_at(s, i);
    if (!is_control(c) && !c1) {
      if (quoted && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (c1) c = static_cast<unsigned char>(s[++i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
  }
}

// The same for any text; invalid UTF-8 is shown as U+FFFD.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s, quoted);
  } else {
    append_escaped_valid(out, valid_utf8(s), quoted);
  }
}

// Console values: text as is (quoted when it holds blanks, '=', '"' or
// anything escaped), the rest as compact JSON; control characters escaped in
// both.
void append_console_value(std::string& out, const Fields& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    bool plain = !s.empty() && is_valid_utf8(s);
    for (std::size_t i = 0; plain && i < s.size(); ++i) {
      char c = s[i];
      plain = c != ' ' && c != '=' && c != '"' && !is_control(static_cast<unsigned char>(c)) && !c1_at(s, i);
    }
    if (plain) {
      out += s;
      return;
    }
    out += '"';
    append_escaped(out, s, true);
    out += '"';
    return;
  }
  // JSON escapes C0 inside strings but leaves DEL and C1 as they are.
  append_escaped_valid(out, v.dump(-1, ' ', false, Fields::error_handler_t::replace), false);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "info";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string v(text);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "debug") return Level::debug;
  if (v == "info") return Level::info;
  if (v == "warning" || v == "warn") return Level::warning;
  if (v == "error" || v == "critical") return Level::error;
  return std::nullopt;
}

Logger::Logger(std::string name, std::string file) : name_(std::move(name)), file_(std::move(file)) {}

Logger Logger::bind(const Fields& fields) const {
  Logger out = *this;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) out.bound_[it.key()] = it.value();
  }
  return out;
}

bool Logger::enabled(Level level) const { return static_cast<int>(level) >= state().level.load(); }

static void write_record(const Logger& logger, Level level, std::string_view event, const Fields& fields) {
  LogRecord r{now_iso(), level, logger.name(), std::string(event), logger.bound()};
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) r.fields[it.key()] = it.value();
  }
  auto& s = state();
  std::string line = s.json ? render_json(r) : render_console(r);
  s.sink->log(spdlog::details::log_msg(spdlog::source_loc{}, logger.name(), spdlog::level::info, line));
  std::lock_guard lock(s.capture_mu);
  for (auto* c : s.captures) c->add(r);
}

void log_always(const Logger& logger, Level level, std::string_view event, const Fields& fields) {
  write_record(logger, level, event, fields);
}

void Logger::log(Level level, std::string_view event, const Fields& fields) const {
  if (!enabled(level)) return;
  write_record(*this, level, event, fields);
}

void Logger::debug(std::string_view e, const Fields& f) const { log(Level::debug, e, f); }
void Logger::info(std::string_view e, const Fields& f) const { log(Level::info, e, f); }
void Logger::warning(std::string_view e, const Fields& f) const { log(Level::warning, e, f); }
void Logger::error(std::string_view e, const Fields& f) const { log(Level::error, e, f); }

Logger get_logger(std::string name, std::string file) { return Logger(std::move(name), std::move(file)); }

void set_log_level(Level level) { state().level = static_cast<int>(level); }
Level log_level() { return static_cast<Level>(state().level.load()); }
void set_json_format(bool json) { state().json = json; }

void load_log_settings() {
  if (auto l = env_text("LOG_LEVEL")) {
    auto parsed = parse_level(*l);
    if (!parsed) throw ValueError("LOG_LEVEL must be debug, info, warning or error, got '" + *l + "'");
    set_log_level(*parsed);
  }
  if (auto f = env_text("LOG_FORMAT")) {
    std::string v(*f);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v != "json" && v != "console" && v != "text")
      throw ValueError("LOG_FORMAT must be json or console, got '" + *f + "'");
    set_json_format(v == "json");
  }
}

std::string render_console(const LogRecord& r) {
  // One record, one line: no value, key or event text may break it.
  std::string out = fmt::format("{} [{:<7}] ", r.timestamp, level_name(r.level));
  append_escaped(out, r.event, false);
  out += " logger=";
  append_escaped(out, r.logger, false);
  for (auto it = r.fields.begin(); it != r.fields.end(); ++it) {
    out += ' ';
    append_escaped(out, it.key(), false);
    out += '=';
    append_console_value(out, it.value());
  }
  return out;
}

std::string console_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string render_json(const LogRecord& r) {
  Fields j = Fields::object();
  j["timestamp"] = r.timestamp;
  j["level"] = level_name(r.level);
  j["logger"] = r.logger;
  j["event"] = r.event;
  for (auto it = r.fields.begin(); it != r.fields.end(); ++it) j[it.key()] = it.value();
  return j.dump(-1, ' ', false, Fields::error_handler_t::replace);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

LogCapture::LogCapture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mu);
  s.captures.push_back(this);
}

LogCapture::~LogCapture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mu);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
}

void LogCapture::add(const LogRecord& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<LogRecord> LogCapture::find(std::string_view event, std::optional<Level> level) const {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> out;
  for (const auto& r : records_) {
    if (r.event == event && (!level || r.level == *level)) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(std::string_view event, std::optional<Level> level) const {
  return !find(event, level).empty();
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace meterops::util
