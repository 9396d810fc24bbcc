// Days of a replica folder without a daily file. A file's day comes from
// its name (YYYY-MM-DD or YYYYMMDD anywhere in it).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meterops::profile_logs::replicas {

using Date = std::chrono::sys_days;

// "2024-01-05".
std::string format_date(Date d);
// Strict "YYYY-MM-DD" with month and day of one or two digits; none when the
// text is anything else or the day does not exist.
std::optional<Date> parse_date(std::string_view text);

// The date of a bare file name: the first valid YYYY-MM-DD in it; only when
// it has none, the first run of exactly eight digits (not part of a longer
// run) that is a valid YYYYMMDD; only when it has none either, the first run
// of exactly twelve or fourteen digits that is a valid YYYYMMDDhhmm or
// YYYYMMDDhhmmss (that day). None otherwise (2024-02-30 and year 0000 are
// not dates).
std::optional<Date> extract_date_from_filename(std::string_view name);

// For every immediate subdirectory of `root` (for example Plot-01): the days
// from `start` to `end` inclusive for which no ".csv" file anywhere below it
// carries that date in its name, ascending. Subdirectories with nothing
// missing are left out. ValueError when start is after end or when `root`
// cannot be read as a directory. `threads` list directories at once; 0
// takes REPLICA_SCAN_THREADS.
std::map<std::string, std::vector<Date>> check_missing_files(const std::filesystem::path& root, Date start, Date end,
                                                             unsigned threads = 0);

}  // namespace meterops::profile_logs::replicas
