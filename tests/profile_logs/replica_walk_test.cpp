// The descriptor-relative, parallel replica walk against the plain serial
// walk it replaced (kept here as the reference): the same files, paths,
// sizes and dates, so the same reports, on a table of awkward trees.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "profile_logs/replicas/replica_diff_tools.hpp"
#include "profile_logs/replicas/replica_missing_file_utils.hpp"
#include "profile_logs/replicas/replica_walk.hpp"
#include "support/process.hpp"
#include "support/replica_reference.hpp"

using namespace meterops::profile_logs::replicas;
namespace fs = std::filesystem;

namespace {

using meterops::testing::reference_compare;
using meterops::testing::reference_scan;
using meterops::testing::reference_walk;

std::map<std::string, std::vector<Date>> reference_gaps(const fs::path& root, Date start, Date end) {
  std::map<std::string, std::vector<Date>> missing;
  std::error_code ec;
  for (fs::directory_iterator top(root, ec), stop; !ec && top != stop; top.increment(ec)) {
    std::error_code dec;
    if (!top->is_directory(dec)) continue;
    std::set<Date> present;
    reference_walk(top->path(), [&](const fs::directory_entry& entry) {
      std::string name = entry.path().filename().string();
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) return;
      if (auto d = extract_date_from_filename(name); d && *d >= start && *d <= end) present.insert(*d);
    });
    std::vector<Date> gaps;
    for (Date d = start; d <= end; d += std::chrono::days{1}) {
      if (!present.count(d)) gaps.push_back(d);
    }
    if (!gaps.empty()) missing.emplace(top->path().filename().string(), std::move(gaps));
  }
  return missing;
}

// ---- texts that show a difference when a test fails ------------------------

std::string text(const FileInfo& f) {
  return f.relative_path + " | " + f.absolute_path + " | " + std::to_string(f.size) + " | " +
         (f.date ? format_date(*f.date) : "-") + "\n";
}

std::string text(const ComparisonReport& r) {
  std::ostringstream out;
  out << "only 1:\n";
  for (const auto& f : r.only_in_folder_1) out << "  " << text(f);
  out << "only 2:\n";
  for (const auto& f : r.only_in_folder_2) out << "  " << text(f);
  out << "different:\n";
  for (const auto& d : r.different_files) {
    out << "  " << d.relative_path << " " << d.size_1 << " " << d.size_2 << " " << d.size_diff << "\n";
  }
  out << "identical " << r.identical_files << ", totals " << r.total_files_1 << " " << r.total_files_2 << "\n";
  return out.str();
}

std::string text(const std::map<std::string, FileInfo>& files) {
  std::string out;
  for (const auto& [key, f] : files) out += key + " => " + text(f);
  return out;
}

std::string text(const std::map<std::string, std::vector<Date>>& gaps) {
  std::string out;
  for (const auto& [dir, days] : gaps) {
    out += dir + ":";
    for (auto d : days) out += " " + format_date(d);
    out += "\n";
  }
  return out;
}

Date day(const char* t) { return *parse_date(t); }

void put(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(size, 'x');
}

// Gives permissions back so the temporary folders can be removed.
struct Locked {
  std::vector<fs::path> dirs;
  void lock(const fs::path& p, fs::perms perms) {
    fs::permissions(p, perms);
    dirs.push_back(p);
  }
  ~Locked() {
    for (const auto& d : dirs) {
      std::error_code ec;
      fs::permissions(d, fs::perms::owner_all, ec);
    }
  }
};

struct Tree {
  const char* name;
  // Builds the two replicas below a and b (which exist, empty).
  std::function<void(const fs::path& a, const fs::path& b, Locked& locked)> build;
};

const std::vector<Tree>& trees() {
  static const std::vector<Tree> table = {
      {"empty", [](const fs::path&, const fs::path&, Locked&) {}},
      {"nested folders whose names sort around the separator",
       [](const fs::path& a, const fs::path& b, Locked&) {
         for (const auto& root : {a, b}) {
           put(root / "a.csv", 1);
           put(root / "a-b.csv", 2);
           put(root / "a/x_2024-01-01.csv", 3);
           put(root / "a0/y_2024-01-02.csv", 4);
           put(root / "a0.csv", 5);
           put(root / "Plot-01/2024/01/m_2024-01-03.csv", 6);
           put(root / "Plot-01/2024/01/m_2024-01-03.CSV", 6);  // wrong case
           put(root / "Plot-01/2024/01/m_2024-01-04.txt", 6);
           put(root / "Plot-01/2024/m_2024-01-05.csv", 7);
         }
         put(a / "a/only_a_2024-01-01.csv", 8);
         // Only on one side, so the report lists them in path order.
         for (const char* name : {"b/x.csv", "b-c.csv", "b.csv", "b0/y.csv", "b0.csv", "b/b/b.csv", "b/b.csv"}) {
           put(a / name, 1);
         }
         put(b / "a0/only_b_2024-01-02.csv", 9);
         put(b / "Plot-01/2024/01/m_2024-01-03.csv", 60);  // different size
         put(b / "deep/1/2/3/4/5/6/7/8/9/10/11/12/d_2024-01-06.csv", 1);
         fs::create_directories(a / "empty/dirs/only");
       }},
      {"links to files and to directories",
       [](const fs::path& a, const fs::path& b, Locked&) {
         for (const auto& root : {a, b}) {
           put(root / "P/deep/m_2024-01-01.csv", 7);
           fs::create_directory_symlink(root / "P", root / "P/deep/back");  // a loop
           fs::create_directory_symlink(root / "P/deep", root / "dirlink_2024-01-02.csv");
           fs::create_symlink("/nonexistent/target.csv", root / "dangling_2024-01-03.csv");
         }
         fs::create_symlink(a / "P/deep/m_2024-01-01.csv", a / "P/link_2024-01-02.csv");
         put(b / "P/link_2024-01-02.csv", 3);
         fs::create_symlink(b / "P/deep/m_2024-01-01.csv", b / "relinked_2024-01-04.csv");
         fs::create_symlink("P/deep/m_2024-01-01.csv", a / "relinked_2024-01-04.csv");  // relative target
         ::mkfifo((a / "fifo_2024-01-05.csv").c_str(), 0600);
         put(b / "fifo_2024-01-05.csv", 2);
       }},
      {"a folder on one side where the other has a file of that name",
       [](const fs::path& a, const fs::path& b, Locked&) {
         put(a / "x.csv/inner_2024-01-01.csv", 1);
         put(b / "x.csv", 1);
         put(b / "x.csv0.csv", 1);
         put(a / "x.csv0.csv", 1);
       }},
      {"unreadable folders",
       [](const fs::path& a, const fs::path& b, Locked& locked) {
         for (const auto& root : {a, b}) {
           put(root / "open/m_2024-01-01.csv", 1);
           put(root / "closed/m_2024-01-02.csv", 2);
           put(root / "listable/m_2024-01-03.csv", 3);
           put(root / "listable/inner/m_2024-01-04.csv", 4);
         }
         locked.lock(a / "closed", fs::perms::none);
         // Can be listed, but nothing in it can be looked at or entered.
         locked.lock(b / "listable", fs::perms::owner_read);
       }},
      {"names without dates and dates in a range",
       [](const fs::path& a, const fs::path& b, Locked&) {
         for (const auto& root : {a, b}) {
           put(root / "P/undated.csv", 1);
           put(root / "P/m_2023-12-31.csv", 2);
           put(root / "P/m_2024-01-01.csv", 3);
           put(root / "P/m_20240102.csv", 4);
           put(root / "P/m_2024-02-30.csv", 5);  // no such day
           put(root / "P/m_2024-01-09.csv", 6);
         }
         put(b / "P/undated.csv", 10);
         put(a / "P/m_2024-01-05.csv", 1);
       }},
      {"names that are not UTF-8",
       [](const fs::path& a, const fs::path& b, Locked&) {
         for (const auto& root : {a, b}) {
           put(root / "caf\xe9_2024-01-01.csv", 1);
           put(root / "\xff\xfe/\x80_2024-01-02.csv", 2);
           put(root / "z\xc3\xa9_2024-01-03.csv", 3);  // UTF-8 among them
         }
         put(a / "\xff_only.csv", 4);
         put(b / "\x7f_only.csv", 4);
       }},
      {"wide and deep",
       [](const fs::path& a, const fs::path& b, Locked&) {
         for (int i = 0; i < 300; ++i) {
           std::string d = "D" + std::to_string(i);
           put(a / d / ("m_2024-01-0" + std::to_string(i % 9 + 1) + ".csv"), 1);
           if (i % 7) put(b / d / ("m_2024-01-0" + std::to_string(i % 9 + 1) + ".csv"), 1 + (i % 11 == 0));
         }
         fs::path deep_a = a, deep_b = b;
         for (int i = 0; i < 40; ++i) {
           deep_a /= "d";
           deep_b /= "d";
           put(deep_a / "f_2024-01-01.csv", 1);
           if (i != 20) put(deep_b / "f_2024-01-01.csv", 1);
         }
       }},
  };
  return table;
}

struct Range {
  std::optional<Date> start, end;
};

const std::vector<Range> ranges = {
    {std::nullopt, std::nullopt},
    {day("2024-01-02"), std::nullopt},
    {std::nullopt, day("2024-01-02")},
    {day("2024-01-01"), day("2024-01-03")},
};

}  // namespace

TEST(ReplicaWalkEquivalence, SameReportsAsTheSerialWalk) {
  for (const auto& tree : trees()) {
    meterops::testing::TempDir a, b;
    Locked locked;
    tree.build(a.path(), b.path(), locked);
    for (const auto& range : ranges) {
      for (unsigned threads : {1u, 4u, 16u}) {
        SCOPED_TRACE(std::string(tree.name) + ", threads " + std::to_string(threads) + ", range " +
                     (range.start ? format_date(*range.start) : "-") + " " +
                     (range.end ? format_date(*range.end) : "-"));
        EXPECT_EQ(text(compare_replicas(a.path(), b.path(), range.start, range.end, threads)),
                  text(reference_compare(a.path(), b.path(), range.start, range.end)));
        for (const auto& root : {a.path(), b.path()}) {
          EXPECT_EQ(text(scan_replica_folder(root, range.start, range.end, threads)),
                    text(reference_scan(root, range.start, range.end)));
        }
      }
    }
    for (unsigned threads : {1u, 4u}) {
      for (const auto& root : {a.path(), b.path()}) {
        EXPECT_EQ(text(check_missing_files(root, day("2023-12-30"), day("2024-01-08"), threads)),
                  text(reference_gaps(root, day("2023-12-30"), day("2024-01-08"))))
            << tree.name;
      }
    }
  }
}

TEST(ReplicaWalkEquivalence, RootSpellingsAndMissingRoots) {
  meterops::testing::TempDir a, b;
  put(fs::path(a.path()) / "P/m_2024-01-01.csv", 1);
  put(fs::path(b.path()) / "P/m_2024-01-01.csv", 2);
  put(fs::path(b.path()) / "Q/m_2024-01-01.csv", 2);
  fs::create_directory_symlink(a.path(), fs::path(b.path()) / "root_link");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {a.path() + "/", b.path()},
      {a.path() + "//", b.path() + "/."},
      {b.path() + "/root_link", b.path() + "/P/.."},  // a root that is a link is followed
      {a.path(), a.path() + "/missing"},
      {"/nonexistent/one", "/nonexistent/two"},
      {a.path() + "/P/m_2024-01-01.csv", b.path()},  // a file as root
  };
  for (const auto& [x, y] : pairs) {
    EXPECT_EQ(text(compare_replicas(x, y, std::nullopt, std::nullopt, 3)),
              text(reference_compare(x, y, std::nullopt, std::nullopt)))
        << x << " vs " << y;
  }
  // A relative root, from inside the parent folder.
  auto cwd = fs::current_path();
  fs::current_path(b.path());
  auto relative = text(compare_replicas("P", "./Q/", std::nullopt, std::nullopt, 2));
  auto expected = text(reference_compare("P", "./Q/", std::nullopt, std::nullopt));
  fs::current_path(cwd);
  EXPECT_EQ(relative, expected);
}

TEST(ReplicaWalkEquivalence, UnreadableFoldersAreSkippedForOrdinaryUsers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  meterops::testing::TempDir a;
  Locked locked;
  put(fs::path(a.path()) / "open/m_2024-01-01.csv", 1);
  put(fs::path(a.path()) / "closed/m_2024-01-02.csv", 2);
  put(fs::path(a.path()) / "listable/m_2024-01-03.csv", 3);
  locked.lock(fs::path(a.path()) / "closed", fs::perms::none);
  locked.lock(fs::path(a.path()) / "listable", fs::perms::owner_read);
  auto files = scan_replica_folder(a.path(), std::nullopt, std::nullopt, 2);
  EXPECT_EQ(text(files), text(reference_scan(a.path(), std::nullopt, std::nullopt)));
  EXPECT_FALSE(files.count("closed/m_2024-01-02.csv"));
  ASSERT_TRUE(files.count("listable/m_2024-01-03.csv"));
  EXPECT_EQ(files.at("listable/m_2024-01-03.csv").size, 0u);  // its status cannot be read
}

TEST(ReplicaWalkEquivalence, SlowDirectoriesStillComeInOrder) {
  // Listings finish out of order when each one waits; the merge must not.
  meterops::testing::TempDir a, b;
  for (int p = 0; p < 12; ++p) {
    for (int m = 1; m <= 3; ++m) {
      auto dir = "Plot-" + std::to_string(p) + "/2024/0" + std::to_string(m);
      put(fs::path(a.path()) / dir / ("m_2024-0" + std::to_string(m) + "-01.csv"), 1);
      if (p != 5) put(fs::path(b.path()) / dir / ("m_2024-0" + std::to_string(m) + "-01.csv"), 1 + (m == 2));
    }
  }
  detail::set_directory_delay(std::chrono::milliseconds(2));
  auto got = text(compare_replicas(a.path(), b.path(), std::nullopt, std::nullopt, 8));
  detail::set_directory_delay(std::chrono::microseconds(0));
  EXPECT_EQ(got, text(reference_compare(a.path(), b.path(), std::nullopt, std::nullopt)));
}

TEST(ReplicaWalk, AbandonedWalkStopsCleanly) {
  meterops::testing::TempDir a;
  for (int i = 0; i < 200; ++i) put(fs::path(a.path()) / ("D" + std::to_string(i)) / "f.csv", 1);
  for (int round = 0; round < 20; ++round) {
    ReplicaWalk walk(
        a.path(), [](std::string_view n, std::optional<Date>&) { return has_csv_suffix(n); }, 4);
    ASSERT_TRUE(walk.next());
    EXPECT_EQ(walk.relative(), "D0/f.csv");
  }  // destroyed with listings pending and in flight
  ReplicaWalk missing(
      fs::path(a.path()) / "nope", [](std::string_view, std::optional<Date>&) { return true; }, 2);
  EXPECT_FALSE(missing.root_listed());
  EXPECT_FALSE(missing.next());
}
