#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <tuple>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

using namespace meterops::testing;
namespace fs = std::filesystem;

namespace {
void put(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}
}  // namespace

TEST(ReplicaDiffProgram, MatchDifferAndUsage) {
  TempDir a, b;
  put(fs::path(a.path()) / "P/m_2024-01-01.csv", 10);
  put(fs::path(b.path()) / "P/m_2024-01-01.csv", 10);
  auto same = run_process(bin_path("replica_diff"), {a.path(), b.path()});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("Replicas match."), std::string::npos) << same.out;

  put(fs::path(b.path()) / "P/m_2024-01-02.csv", 3);
  put(fs::path(a.path()) / "P/m_2024-01-01.csv", 12);
  auto differ = run_process(bin_path("replica_diff"), {a.path(), b.path(), "--json"});
  EXPECT_EQ(differ.status, 1) << differ.err;
  auto j = nlohmann::json::parse(differ.out);
  EXPECT_EQ(j["only_in_folder_2"][0]["relative_path"], "P/m_2024-01-02.csv");
  EXPECT_EQ(j["different_files"][0]["size_diff"], -2);
  EXPECT_EQ(j["match"], false);

  auto ranged = run_process(bin_path("replica_diff"), {a.path(), b.path(), "--end-date", "2024-01-01"});
  EXPECT_EQ(ranged.status, 1);
  EXPECT_NE(ranged.out.find("P/m_2024-01-01.csv: 12 -> 10 bytes (-2)"), std::string::npos) << ranged.out;

  auto bad = run_process(bin_path("replica_diff"), {a.path(), b.path(), "--start-date", "2024-02-30"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Invalid date format: 2024-02-30. Use YYYY-MM-DD"), std::string::npos) << bad.err;
  EXPECT_EQ(run_process(bin_path("replica_diff"), {a.path()}).status, 2);
}

TEST(ReplicaDiffProgram, RefusesWhatWouldFalselyMatch) {
  TempDir a, b;
  put(fs::path(a.path()) / "P/m_2024-01-01.csv", 10);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{a.path(), b.path(), "--start-date", "2024-01-05", "--end-date", "2024-01-01"},
       "start date 2024-01-05 is after end date 2024-01-01"},
      {{a.path() + "/typo", b.path()}, "not a folder: " + a.path() + "/typo"},
      {{a.path(), b.path() + "/P/m_2024-01-01.csv"}, "not a folder: "},
  };
  for (const auto& c : cases) {
    auto res = run_process(bin_path("replica_diff"), c.args);
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
    EXPECT_EQ(res.out, "");
  }
}

TEST(ReplicaDiffProgram, MalformedScanThreadsRefusedAtStart) {
  TempDir a, b;
  put(fs::path(a.path()) / "P/m_2024-01-01.csv", 10);
  for (const char* value : {"abc", "0", "-2", "65", "3x"}) {
    // replica_gap_report's 1 means "days are missing": its usage status instead.
    for (const auto& [program, args, status] : std::vector<std::tuple<std::string, std::vector<std::string>, int>>{
             {"replica_diff", {a.path(), b.path()}, 1},
             {"replica_gap_report", {a.path(), "2024-01-01", "2024-01-02"}, 2}}) {
      auto res = run_process(bin_path(program), args, {.env = {{"REPLICA_SCAN_THREADS", value}}});
      EXPECT_EQ(res.status, status) << program << " " << value;
      EXPECT_TRUE(res.out.empty()) << res.out;
      EXPECT_NE(res.err.find("REPLICA_SCAN_THREADS"), std::string::npos) << res.err;
      EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    }
  }
  auto two = run_process(bin_path("replica_diff"), {a.path(), a.path()}, {.env = {{"REPLICA_SCAN_THREADS", " 2 "}}});
  EXPECT_EQ(two.status, 0) << two.err;
}

namespace {

// replica_diff run as the unprivileged user 65534 (setpriv, from util-linux):
// the tests run as root, who can read every folder. The program is copied
// into the test's own folder so that user can run it wherever the build is.
struct Unprivileged {
  TempDir dir;
  std::string program;
  std::string skip;  // why these tests cannot run here
  Unprivileged() {
    if (geteuid() != 0) {
      skip = "needs root to drop privileges to user 65534";
      return;
    }
    fs::permissions(dir.path(), fs::perms(0755));
    program = dir.file("replica_diff");
    fs::copy_file(bin_path("replica_diff"), program);
    fs::permissions(program, fs::perms(0755));
    auto probe = run_process("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", program, "x"});
    if (probe.status != 2) skip = "setpriv cannot run the program as user 65534: " + probe.err;
  }
  ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    return run_process("/usr/bin/setpriv", all, {.env = {{"LOG_FORMAT", "json"}, {"LOG_LEVEL", std::nullopt}}});
  }
  // A folder the unprivileged user may read, with every file in it.
  std::string tree(const std::string& name) {
    std::string root = dir.file(name);
    put(fs::path(root) / "P/m_2024-01-01.csv", 10);
    put(fs::path(root) / "Q/m_2024-01-02.csv", 20);
    put(fs::path(root) / "Q/deeper/m_2024-01-03.csv", 30);
    for (auto& e : fs::recursive_directory_iterator(root)) {
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(root, fs::perms(0755));
    return root;
  }
};

std::vector<nlohmann::json> warnings_of(const std::string& err) {
  std::vector<nlohmann::json> out;
  for (const auto& l : json_log_lines(err)) {
    if (l.value("event", "") == "Folder could not be listed; its files are left out of the comparison") {
      out.push_back(l);
    }
  }
  return out;
}

}  // namespace

// What could not be read is never a match: every folder the user cannot
// list is a warning and a line of the report, and the comparison ends with
// status 3 whatever the rest shows.
TEST(ReplicaDiffProgram, FoldersThatCannotBeListedAreNamedAndNeverMatch) {
  Unprivileged u;
  if (!u.skip.empty()) GTEST_SKIP() << u.skip;
  struct Case {
    const char* name;
    std::vector<std::string> locked;                  // below the two roots "a" and "b"
    std::vector<std::string> unlisted_1, unlisted_2;  // relative paths reported
  };
  const Case cases[] = {
      {"both roots", {"a", "b"}, {""}, {""}},
      {"one root", {"b"}, {}, {""}},
      {"a sub-folder", {"b/Q"}, {}, {"Q"}},
      {"a folder on each side", {"a/P", "b/Q/deeper"}, {"P"}, {"Q/deeper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = u.tree("a"), b = u.tree("b");
    for (const auto& l : c.locked) fs::permissions(u.dir.file(l), fs::perms::none);
    auto text = u.run({a, b});
    auto json = u.run({a, b, "--json"});
    for (const auto& l : c.locked) fs::permissions(u.dir.file(l), fs::perms(0755));

    for (const auto* r : {&text, &json}) {
      EXPECT_EQ(r->status, 3) << r->err;
      EXPECT_EQ(r->out.find("Replicas match."), std::string::npos) << r->out;
      auto warned = warnings_of(r->err);
      ASSERT_EQ(warned.size(), c.unlisted_1.size() + c.unlisted_2.size()) << r->err;
      std::size_t i = 0;
      for (const auto& [root, rels] : {std::pair{a, c.unlisted_1}, std::pair{b, c.unlisted_2}}) {
        for (const auto& rel : rels) {
          std::string folder = rel.empty() ? root : root + "/" + rel;
          EXPECT_EQ(warned[i]["folder"], folder);
          EXPECT_EQ(warned[i]["error"], "Permission denied");
          if (r == &text) {
            EXPECT_NE(r->out.find(folder + " (Permission denied)"), std::string::npos) << r->out;
          }
          ++i;
        }
      }
    }
    std::size_t n = c.unlisted_1.size() + c.unlisted_2.size();
    EXPECT_NE(text.out.find("Replicas could not be compared in full: " + std::to_string(n) +
                            (n == 1 ? " folder" : " folders") + " could not be listed.\n"),
              std::string::npos)
        << text.out;
    auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["match"], false);
    EXPECT_EQ(j["complete"], false);
    ASSERT_EQ(j["unlisted_folders_1"].size(), c.unlisted_1.size());
    ASSERT_EQ(j["unlisted_folders_2"].size(), c.unlisted_2.size());
    for (std::size_t k = 0; k < c.unlisted_2.size(); ++k) {
      EXPECT_EQ(j["unlisted_folders_2"][k]["relative_path"], c.unlisted_2[k]);
      EXPECT_EQ(j["unlisted_folders_2"][k]["error"], "Permission denied");
    }
  }
  // The files of a skipped folder on one side are not called missing there
  // without a word.
  std::string a = u.tree("a"), b = u.tree("b");
  fs::permissions(u.dir.file("b/Q"), fs::perms::none);
  auto r = u.run({a, b});
  fs::permissions(u.dir.file("b/Q"), fs::perms(0755));
  EXPECT_NE(r.out.find("Only in folder 1 (2):\n  Q/deeper/m_2024-01-03.csv (30 bytes; its folder in folder 2 could not "
                       "be listed)\n  Q/m_2024-01-02.csv (20 bytes; its folder in folder 2 could not be listed)\n"),
            std::string::npos)
      << r.out;
  // The same trees, all readable, match as before.
  auto same = u.run({a, b});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("Replicas match."), std::string::npos) << same.out;
  EXPECT_TRUE(warnings_of(same.err).empty()) << same.err;
}
