// The replica comparison as it was before the parallel walk: a serial
// std::filesystem walk into two full tables, then a merge. The reference the
// walk's tests compare against and the baseline its benchmark measures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile_logs/replicas/replica_diff_tools.hpp"
#include "profile_logs/replicas/replica_missing_file_utils.hpp"

namespace meterops::testing {

using profile_logs::replicas::ComparisonReport;
using profile_logs::replicas::Date;
using profile_logs::replicas::extract_date_from_filename;
using profile_logs::replicas::FileDifference;
using profile_logs::replicas::FileInfo;
using profile_logs::replicas::is_within_date_range;
namespace fs = std::filesystem;

inline void reference_walk(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit) {
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code sec;
      const fs::directory_entry& entry = *it;
      if (entry.is_symlink(sec)) {
        std::error_code tec;
        if (entry.is_directory(tec)) continue;
      } else if (entry.is_directory(sec)) {
        pending.push_back(entry.path());
        continue;
      }
      visit(entry);
    }
  }
}

inline std::map<std::string, FileInfo> reference_scan(const fs::path& base, std::optional<Date> start,
                                                      std::optional<Date> end) {
  std::map<std::string, FileInfo> files;
  std::error_code ec;
  if (!fs::exists(base, ec)) return files;
  reference_walk(base, [&](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    std::string name = path.filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) return;
    auto date = extract_date_from_filename(name);
    if (!is_within_date_range(date, start, end)) return;
    std::error_code sec;
    std::uintmax_t size = fs::file_size(path, sec);
    if (sec) size = 0;
    std::string relative = path.lexically_relative(base).string();
    files.emplace(relative, FileInfo{relative, path.string(), size, date});
  });
  return files;
}

inline ComparisonReport reference_compare(const fs::path& f1, const fs::path& f2, std::optional<Date> start,
                                          std::optional<Date> end) {
  auto files_1 = reference_scan(f1, start, end), files_2 = reference_scan(f2, start, end);
  ComparisonReport r;
  r.total_files_1 = files_1.size();
  r.total_files_2 = files_2.size();
  for (auto& [key, info] : files_1) {
    auto other = files_2.find(key);
    if (other == files_2.end()) {
      r.only_in_folder_1.push_back(info);
    } else if (other->second.size != info.size) {
      r.different_files.push_back(
          FileDifference{key, info.size, other->second.size,
                         static_cast<std::intmax_t>(other->second.size) - static_cast<std::intmax_t>(info.size)});
    } else {
      ++r.identical_files;
    }
  }
  for (auto& [key, info] : files_2) {
    if (!files_1.count(key)) r.only_in_folder_2.push_back(info);
  }
  return r;
}

}  // namespace meterops::testing
