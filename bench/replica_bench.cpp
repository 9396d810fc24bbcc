// Replica comparison on two trees of 200,000 daily files each (nested
// Plot/year/month folders, identical), side by side with what an operator
// would run instead: `find -printf` listing both trees and
// `rsync -rn --size-only --delete`. Every contender runs in its own child
// process, five times; the table shows the median wall time and the largest
// peak resident memory. Then the same comparison where the file system
// answers slowly: through a FUSE pass-through (bindfs) when it can be
// mounted, and with a fixed wait per directory listing (the walk's test
// seam), serial against parallel.
//
//   build/bench/replica_bench [files_per_tree] [work_dir] [--keep]
//
// The trees are built once per run and removed at the end (--keep leaves
// them for the next run, which then reuses them).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "profile_logs/replicas/replica_diff_tools.hpp"
#include "profile_logs/replicas/replica_walk.hpp"
#include "support/replica_reference.hpp"

namespace fs = std::filesystem;
namespace rp = meterops::profile_logs::replicas;
using Clock = std::chrono::steady_clock;

namespace {

void build_tree(const fs::path& root, long files) {
  if (fs::exists(root / ".complete")) return;
  fs::remove_all(root);
  long per_plot = files / 100;
  for (int p = 0; p < 100; ++p) {
    for (long i = 0; i < per_plot; ++i) {
      int year = 2000 + static_cast<int>(i / 372), month = static_cast<int>(i / 31 % 12) + 1,
          day = static_cast<int>(i % 31) + 1;
      fs::path dir = root / fmt::format("Plot-{:02}", p) / std::to_string(year) / fmt::format("{:02}", month);
      fs::create_directories(dir);
      std::ofstream(dir / fmt::format("meter{}_{}-{:02}-{:02}.csv", p, year, month, day)) << "ts,v\n";
    }
  }
  std::ofstream(root / ".complete") << "";
}

struct Sample {
  double wall = 0;
  double peak_mib = 0;
  int status = 0;
};

// Runs `body` in a child process: its wall time, peak memory, exit status.
Sample in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  auto t = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - t).count();
  s.peak_mib = ru.ru_maxrss / 1024.0;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

Sample shell(const std::string& command) {
  return in_child([&] {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

struct Row {
  std::string name;
  std::function<Sample()> run;
};

struct Result {
  std::string name;
  double median = 0, peak = 0;
  int status = 0;
};

Result measure(const Row& row, int runs) {
  std::vector<double> walls;
  Result r{row.name};
  for (int i = 0; i < runs; ++i) {
    Sample s = row.run();
    walls.push_back(s.wall);
    r.peak = std::max(r.peak, s.peak_mib);
    r.status = s.status;
  }
  std::sort(walls.begin(), walls.end());
  r.median = walls[walls.size() / 2];
  return r;
}

int report_status(const rp::ComparisonReport& r, long expected) {
  // 0 when the trees compared as identical with every file seen.
  return r.matches() && static_cast<long>(r.identical_files) == expected ? 0 : 3;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? std::atol(argv[1]) : 200000;
  fs::path work = argc > 2 ? argv[2] : "/tmp/meterops-replica-bench";
  bool keep = argc > 3 && std::string(argv[3]) == "--keep";
  fs::path a = work / "a", b = work / "b";
  fs::path replica_diff = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "replica_diff";
  long expected = files / 100 * 100;
  auto t0 = Clock::now();
  build_tree(a, files);
  build_tree(b, files);
  std::printf("trees ready (%ld files each) in %.1f s; REPLICA_SCAN_THREADS %u\n", expected,
              std::chrono::duration<double>(Clock::now() - t0).count(), rp::replica_scan_threads());

  // Warm the caches once so every contender reads from memory.
  std::system(fmt::format("find {} {} -type f -name '*.csv' > /dev/null", quoted(a), quoted(b)).c_str());

  const int runs = 5;
  std::vector<Row> rows = {
      {"compare_replicas (walk, default threads)",
       [&] { return in_child([&] { return report_status(rp::compare_replicas(a, b), expected); }); }},
      {"compare_replicas (walk, 1 thread per replica)",
       [&] {
         return in_child(
             [&] { return report_status(rp::compare_replicas(a, b, std::nullopt, std::nullopt, 1), expected); });
       }},
      {"two full tables (the comparison before)",
       [&] {
         return in_child([&] {
           return report_status(meterops::testing::reference_compare(a, b, std::nullopt, std::nullopt), expected);
         });
       }},
      {"replica_diff program",
       [&] { return shell(fmt::format("{} {} {} > /dev/null", quoted(replica_diff), quoted(a), quoted(b))); }},
      {"find -printf, both trees",
       [&] {
         return shell(
             fmt::format("find {} -type f -name '*.csv' -printf '%s %p\\n' > /dev/null && "
                         "find {} -type f -name '*.csv' -printf '%s %p\\n' > /dev/null",
                         quoted(a), quoted(b)));
       }},
      {"rsync -rn --size-only --delete",
       [&] { return shell(fmt::format("rsync -rn --size-only --delete {}/ {}/ > /dev/null", quoted(a), quoted(b))); }},
      {"(empty child: baseline)", [&] { return in_child([] { return 0; }); }},
  };
  std::vector<Result> results;
  for (const auto& row : rows) results.push_back(measure(row, runs));

  std::printf("\n%-48s %12s %14s %7s\n", "identical trees, caches warm", "wall median", "peak memory", "status");
  for (const auto& r : results) {
    std::printf("%-48s %10.3f s %10.1f MiB %7d\n", r.name.c_str(), r.median, r.peak, r.status);
  }
  double ours = results[0].median, find_s = results[4].median, rsync_s = results[5].median;
  std::printf("\ncompare_replicas / find:  %.2f (goal <= 0.80)\n", ours / find_s);
  std::printf("compare_replicas / rsync: %.2f (goal <= 0.60)\n", ours / rsync_s);
  std::printf("compare_replicas peak:    %.1f MiB (goal <= 32 MiB)\n", results[0].peak);

  // The slow runs use trees a tenth of the size (the same layout), so that
  // the serial walks end in reasonable time.
  fs::path sa = work / "slow_a", sb = work / "slow_b";
  long slow_files = std::max(100L, files / 10), slow_expected = slow_files / 100 * 100;
  build_tree(sa, slow_files);
  build_tree(sb, slow_files);
  std::printf("\nslow file systems: trees of %ld files each\n", slow_expected);

  // A slow file system: a FUSE pass-through over the small trees.
  fs::path mnt_a = work / "fuse_a", mnt_b = work / "fuse_b";
  fs::create_directories(mnt_a);
  fs::create_directories(mnt_b);
  auto mount = [&](const fs::path& from, const fs::path& to) {
    return std::system(fmt::format("bindfs --multithreaded -o attr_timeout=0,entry_timeout=0 {} {} 2>/dev/null",
                                   quoted(from), quoted(to))
                           .c_str()) == 0;
  };
  if (std::system("command -v bindfs > /dev/null") == 0 && mount(sa, mnt_a) && mount(sb, mnt_b)) {
    std::vector<Row> fuse_rows;
    for (unsigned t : {1u, 2u, 4u, 8u}) {
      fuse_rows.push_back({fmt::format("compare_replicas, {} thread(s) per replica", t), [&, t] {
                             return in_child([&, t] {
                               return report_status(rp::compare_replicas(mnt_a, mnt_b, std::nullopt, std::nullopt, t),
                                                    slow_expected);
                             });
                           }});
    }
    fuse_rows.push_back({"two full tables (the comparison before)", [&] {
                           return in_child([&] {
                             return report_status(
                                 meterops::testing::reference_compare(mnt_a, mnt_b, std::nullopt, std::nullopt),
                                 slow_expected);
                           });
                         }});
    fuse_rows.push_back({"find -printf, both trees", [&] {
                           return shell(
                               fmt::format("find {} -type f -name '*.csv' -printf '%s %p\\n' > /dev/null && "
                                           "find {} -type f -name '*.csv' -printf '%s %p\\n' > /dev/null",
                                           quoted(mnt_a), quoted(mnt_b)));
                         }});
    fuse_rows.push_back({"rsync -rn --size-only --delete", [&] {
                           return shell(fmt::format("rsync -rn --size-only --delete {}/ {}/ > /dev/null", quoted(mnt_a),
                                                    quoted(mnt_b)));
                         }});
    // One untimed pass so the first row does not pay for the cold mount.
    rp::compare_replicas(mnt_a, mnt_b, std::nullopt, std::nullopt, 8);
    std::printf("\n%-48s %12s %14s %7s\n", "FUSE pass-through (bindfs, no kernel caching)", "wall (1 run)",
                "peak memory", "status");
    for (const auto& row : fuse_rows) {
      auto r = measure(row, 1);
      std::printf("%-48s %10.3f s %10.1f MiB %7d\n", r.name.c_str(), r.median, r.peak, r.status);
    }
  } else {
    std::printf("\nFUSE pass-through: bindfs missing or not mountable here, skipped\n");
  }
  std::system(
      fmt::format("fusermount -u {} 2>/dev/null; fusermount -u {} 2>/dev/null", quoted(mnt_a), quoted(mnt_b)).c_str());
  std::error_code ec;
  fs::remove(mnt_a, ec);
  fs::remove(mnt_b, ec);

  // A slow file system through the walk's seam: every listing waits 1 ms.
  rp::detail::set_directory_delay(std::chrono::milliseconds(1));
  std::vector<Row> slow_rows = {{"serial: one tree after the other, 1 thread", [&] {
                                   return in_child([&] {
                                     auto x = rp::scan_replica_folder(sa, std::nullopt, std::nullopt, 1);
                                     auto y = rp::scan_replica_folder(sb, std::nullopt, std::nullopt, 1);
                                     return x.size() == y.size() ? 0 : 3;
                                   });
                                 }}};
  for (unsigned t : {1u, 4u, 8u, 16u}) {
    slow_rows.push_back({fmt::format("both trees at once, {} thread(s) per replica", t), [&, t] {
                           return in_child([&, t] {
                             return report_status(rp::compare_replicas(sa, sb, std::nullopt, std::nullopt, t),
                                                  slow_expected);
                           });
                         }});
  }
  std::printf("\n%-48s %12s %14s %7s\n", "1 ms per directory listing (test seam)", "wall", "peak memory", "status");
  double serial = 0;
  for (const auto& row : slow_rows) {
    auto r = measure(row, 1);
    if (serial == 0) serial = r.median;
    std::printf("%-48s %10.3f s %10.1f MiB %7d   speed-up %.1fx\n", r.name.c_str(), r.median, r.peak, r.status,
                serial / r.median);
  }
  rp::detail::set_directory_delay(std::chrono::microseconds(0));

  if (!keep) {
    for (const auto& t : {a, b, sa, sb}) fs::remove_all(t);
    fs::remove(work, ec);  // only when nothing else is in it
  }
  return 0;
}
