// The walk below a replica folder: every kept file of the tree, in the order
// of its path relative to the root (byte by byte), while a small pool of
// threads lists the directories ahead of the reader. Directories are opened
// relative to their parent's descriptor; links to directories are never
// entered, links to files count with their target's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile_logs/replicas/replica_missing_file_utils.hpp"

namespace meterops::profile_logs::replicas {

inline constexpr unsigned kDefaultScanThreads = 4;
inline constexpr unsigned kMaxScanThreads = 64;

// REPLICA_SCAN_THREADS (1 to 64, default 4), read once per process.
// ValueError naming the variable when malformed.
unsigned replica_scan_threads();

// Which files a walk keeps. Called on the listing threads with the bare file
// name; sets `date` to the day the name carries. Must not touch shared state.
using FileFilter = std::function<bool(std::string_view name, std::optional<Date>& date)>;

// ".csv" at the end, case-sensitive.
bool has_csv_suffix(std::string_view name);

// A directory of the tree the walk could not list (permissions, an I/O
// error): its files are missing from the walk.
struct UnlistedFolder {
  std::string relative_path;  // below the root, without a trailing '/'; "" for the root itself
  std::string error;          // the operating system's reason ("Permission denied")
};

class ReplicaWalk {
 public:
  // Starts listing at once. `read_sizes` false skips the status of plain
  // files (their size reads 0); links are still looked at to leave out
  // those that lead to directories.
  ReplicaWalk(std::filesystem::path root, FileFilter keep, unsigned threads, bool read_sizes = true);
  ~ReplicaWalk();
  ReplicaWalk(const ReplicaWalk&) = delete;
  ReplicaWalk& operator=(const ReplicaWalk&) = delete;

  // Moves to the next kept file; false when the tree is done. Rethrows an
  // error raised while listing (running out of descriptors, of memory).
  bool next();
  // Whether the root could be opened as a directory (waits for it).
  bool root_listed();
  // The directories skipped so far because they could not be listed, in
  // walk order; complete once next() has returned false. A root that does
  // not exist is an empty tree, not an unlisted folder, and so is a folder
  // that vanished or became something else during the walk.
  const std::vector<UnlistedFolder>& unlisted() const { return unlisted_; }

  // The current file.
  const std::string& relative() const { return relative_; }
  const std::string& absolute() const { return absolute_; }
  std::uintmax_t size() const { return size_; }
  const std::optional<Date>& date() const { return date_; }

  struct Shared;

 private:
  struct Frame;
  void enter_root();
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::vector<Frame>> stack_;
  bool started_ = false;
  std::string relative_, absolute_;
  std::uintmax_t size_ = 0;
  std::optional<Date> date_;
  std::vector<UnlistedFolder> unlisted_;
};

namespace detail {
// Test seam: every directory listing waits this long first, as a slow
// network file system would. Zero (the default) turns it off.
void set_directory_delay(std::chrono::microseconds delay);
}  // namespace detail

}  // namespace meterops::profile_logs::replicas
