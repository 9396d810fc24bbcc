#include "profile_logs/replicas/replica_diff_tools.hpp"

#include "profile_logs/replicas/replica_walk.hpp"

namespace meterops::profile_logs::replicas {

namespace fs = std::filesystem;

bool is_within_date_range(std::optional<Date> file_date, std::optional<Date> start_date, std::optional<Date> end_date) {
  if (!start_date && !end_date) return true;
  if (!file_date) return false;
  if (start_date && *file_date < *start_date) return false;
  if (end_date && *file_date > *end_date) return false;
  return true;
}

namespace {

FileFilter csv_in_range(std::optional<Date> start_date, std::optional<Date> end_date) {
  return [start_date, end_date](std::string_view name, std::optional<Date>& date) {
    if (!has_csv_suffix(name)) return false;
    date = extract_date_from_filename(name);
    return is_within_date_range(date, start_date, end_date);
  };
}

unsigned threads_or_setting(unsigned threads) { return threads ? threads : replica_scan_threads(); }

FileInfo current_info(const ReplicaWalk& w) { return FileInfo{w.relative(), w.absolute(), w.size(), w.date()}; }

}  // namespace

std::map<std::string, FileInfo> scan_replica_folder(const fs::path& base_path, std::optional<Date> start_date,
                                                    std::optional<Date> end_date, unsigned threads) {
  std::map<std::string, FileInfo> files;
  ReplicaWalk walk(base_path, csv_in_range(start_date, end_date), threads_or_setting(threads));
  // The walk comes in key order: every insertion goes at the end.
  while (walk.next()) files.emplace_hint(files.end(), walk.relative(), current_info(walk));
  return files;
}

ComparisonReport compare_replicas(const fs::path& folder_1, const fs::path& folder_2, std::optional<Date> start_date,
                                  std::optional<Date> end_date, unsigned threads) {
  threads = threads_or_setting(threads);
  // Both trees are walked at once, each in relative-path order, and merged
  // as they come: only what the report lists is kept.
  ReplicaWalk a(folder_1, csv_in_range(start_date, end_date), threads);
  ReplicaWalk b(folder_2, csv_in_range(start_date, end_date), threads);
  ComparisonReport r;
  bool has_a = a.next(), has_b = b.next();
  while (has_a || has_b) {
    int c = !has_a ? 1 : !has_b ? -1 : a.relative().compare(b.relative());
    if (c < 0) {
      r.only_in_folder_1.push_back(current_info(a));
      ++r.total_files_1;
      has_a = a.next();
    } else if (c > 0) {
      r.only_in_folder_2.push_back(current_info(b));
      ++r.total_files_2;
      has_b = b.next();
    } else {
      if (a.size() != b.size()) {
        r.different_files.push_back(
            FileDifference{a.relative(), a.size(), b.size(),
                           static_cast<std::intmax_t>(b.size()) - static_cast<std::intmax_t>(a.size())});
      } else {
        ++r.identical_files;
      }
      ++r.total_files_1;
      ++r.total_files_2;
      has_a = a.next();
      has_b = b.next();
    }
  }
  r.unlisted_folders_1 = a.unlisted();
  r.unlisted_folders_2 = b.unlisted();
  return r;
}

}  // namespace meterops::profile_logs::replicas
