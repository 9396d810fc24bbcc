#include "profile_logs/replicas/replica_missing_file_utils.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "profile_logs/replicas/replica_walk.hpp"
#include "util/errors.hpp"

namespace meterops::profile_logs::replicas {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

std::optional<Date> make_date(int y, int m, int d) {
  if (y < 1) return std::nullopt;  // no year 0000 on a calendar an operator uses
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

bool all_digits(std::string_view s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (!digit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string format_date(Date d) {
  year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Date> parse_date(std::string_view t) {
  if (t.size() < 8 || !all_digits(t, 0, 4) || t[4] != '-') return std::nullopt;
  std::size_t i = 5;
  auto part = [&](int& out) {
    std::size_t start = i;
    while (i < t.size() && digit(t[i]) && i - start < 2) ++i;
    if (i == start) return false;
    out = num(t, start, i - start);
    return true;
  };
  int m = 0, d = 0;
  if (!part(m) || i >= t.size() || t[i] != '-') return std::nullopt;
  ++i;
  if (!part(d) || i != t.size()) return std::nullopt;
  return make_date(num(t, 0, 4), m, d);
}

std::optional<Date> extract_date_from_filename(std::string_view s) {
  // A dashed date wins wherever it stands: digits before it (a serial, say)
  // must not turn it into some other day.
  for (std::size_t i = 0; i + 10 <= s.size(); ++i) {
    if (all_digits(s, i, 4) && s[i + 4] == '-' && all_digits(s, i + 5, 2) && s[i + 7] == '-' &&
        all_digits(s, i + 8, 2)) {
      if (auto d = make_date(num(s, i, 4), num(s, i + 5, 2), num(s, i + 8, 2))) return d;
    }
  }
  // Otherwise a run of digits standing alone: eight (YYYYMMDD) first, and
  // only when there is none, twelve or fourteen (a day and its time, as
  // loggers name files: YYYYMMDDhhmm[ss]).
  auto standalone = [&](auto&& date_of) -> std::optional<Date> {
    for (std::size_t i = 0; i < s.size();) {
      if (!digit(s[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < s.size() && digit(s[end])) ++end;
      if (auto d = date_of(i, end - i)) return d;
      i = end;
    }
    return std::nullopt;
  };
  auto day_at = [&](std::size_t at) { return make_date(num(s, at, 4), num(s, at + 4, 2), num(s, at + 6, 2)); };
  if (auto d = standalone([&](std::size_t at, std::size_t n) { return n == 8 ? day_at(at) : std::nullopt; })) {
    return d;
  }
  return standalone([&](std::size_t at, std::size_t n) -> std::optional<Date> {
    if (n != 12 && n != 14) return std::nullopt;
    if (num(s, at + 8, 2) > 23 || num(s, at + 10, 2) > 59 || (n == 14 && num(s, at + 12, 2) > 59)) {
      return std::nullopt;
    }
    return day_at(at);
  });
}

std::map<std::string, std::vector<Date>> check_missing_files(const fs::path& root, Date start, Date end,
                                                             unsigned threads) {
  if (start > end) {
    throw util::ValueError("start date " + format_date(start) + " is after end date " + format_date(end));
  }
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) throw util::ValueError("cannot read root folder " + root.string() + ": " + ec.message());
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator stop; top != stop; top.increment(ec)) {
    std::error_code dec;
    if (top->is_directory(dec)) subdirs.push_back(top->path());
  }
  if (ec) throw util::ValueError("cannot read root folder " + root.string() + ": " + ec.message());

  std::map<std::string, std::vector<Date>> missing;
  for (const auto& sub : subdirs) {
    std::set<Date> present;
    ReplicaWalk walk(
        sub,
        [start, end](std::string_view name, std::optional<Date>& date) {
          if (!has_csv_suffix(name)) return false;
          date = extract_date_from_filename(name);
          return date && *date >= start && *date <= end;
        },
        threads ? threads : replica_scan_threads(), false);
    while (walk.next()) present.insert(*walk.date());
    std::vector<Date> gaps;
    for (Date d = start; d <= end; d += days{1}) {
      if (!present.count(d)) gaps.push_back(d);
    }
    if (!gaps.empty()) missing.emplace(sub.filename().string(), std::move(gaps));
  }
  return missing;
}

}  // namespace meterops::profile_logs::replicas
