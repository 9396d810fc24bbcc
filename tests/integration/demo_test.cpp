// scripts/demo on a fresh database of its own, in a folder of the test's:
// every program's run summary, the top-ups it moved, the wallet report and
// the metrics files; afterwards nothing left running, or with --keep what it
// prints to reach and to stop what it left running.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace mt = meterops::testing;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of `text` holding `part`; empty when none does.
std::string line_with(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (has(line, part)) return line;
  }
  return "";
}

// What follows `marker` on its line, up to the first space.
std::string word_after(const std::string& text, const std::string& marker) {
  std::string line = line_with(text, marker);
  if (line.empty()) return "";
  std::string rest = line.substr(line.find(marker) + marker.size());
  return rest.substr(0, rest.find(' '));
}

// Processes whose command line names `folder`: the database server and the
// simulator the demo started there (the folder is this test's own).
std::vector<int> processes_in(const std::string& folder) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (has(cmd, folder)) pids.push_back(std::stoi(name));
  }
  return pids;
}

mt::ProcessResult shell(const std::string& script) {
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  return mt::run_process("/bin/sh", {"-c", script}, o);
}

// The demo's folder inside a temporary one; whatever a failed or killed demo
// left running there is stopped at the end.
struct DemoFolder {
  mt::TempDir dir;
  std::string path = dir.path() + "/demo";
  // As root the database runs as the postgres user, which must pass through.
  DemoFolder() { fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add); }
  ~DemoFolder() {
    if (fs::exists(path + "/db")) shell("'" + mt::source_path("scripts/testdb") + "' stop '" + path + "/db'");
    for (int pid : processes_in(path)) ::kill(pid, SIGKILL);
  }
};

mt::ProcessResult run_demo(const std::string& folder, const std::vector<std::string>& args) {
  mt::ProcessOptions o;
  o.env = {{"DEMO_DIR", folder},
           {"DEMO_SKIP_BUILD", "1"},
           {"BUILD_DIR", fs::path(mt::bin_path("mediator_sim")).parent_path().parent_path().string()},
           {"LOG_FORMAT", std::nullopt},
           {"METRICS_PUSHGATEWAY", std::nullopt}};
  o.timeout = std::chrono::seconds(180);
  return mt::run_process(mt::source_path("scripts/demo"), args, o);
}

const std::vector<std::string> kPrograms = {"fleet_sync", "token_dispatch_batch", "wallet_floor_job"};
// The seed's tokens: credit, never printed.
const std::vector<std::string> kTokens = {"12345678901234567890", "22345678901234567890", "32345678901234567890"};

// What every successful demo run shows, --keep or not.
void expect_every_step(const mt::ProcessResult& r, const std::string& folder) {
  for (const auto& p : kPrograms) {
    std::string summary = line_with(r.out, "run summary: program=" + p + " ");
    EXPECT_TRUE(has(summary, " exit_status=0")) << p << ": " << summary << "\n" << r.out;
    std::string prom = mt::read_file(folder + "/" + p + ".prom");
    EXPECT_TRUE(has(line_with(prom, "meterops_run_exit_status{program=\"" + p + "\""), "} 0")) << p << ": " << prom;
    EXPECT_TRUE(has(r.out, "-- Metrics (" + folder + "/" + p + ".prom)")) << p;
  }
  // The top-ups as the table after the dispatch shows them.
  auto after = r.out.find("-- Top-ups after");
  ASSERT_NE(after, std::string::npos) << r.out;
  struct Topup {
    std::string id, status, note;
  };
  const std::vector<Topup> topups = {{"topup-delivered", "| token_pushed ", ""},
                                     {"topup-refused", "| failed_token_push ", "FAILED_PRECONDITION"},
                                     {"topup-inactive", "| wait_token_push ", ""}};
  for (const auto& t : topups) {
    std::string row = line_with(r.out.substr(after), " " + t.id + " ");
    EXPECT_TRUE(has(row, t.status)) << t.id << ": " << row;
    EXPECT_TRUE(has(row, t.note)) << t.id << ": " << row;
  }
  EXPECT_TRUE(has(r.out, "Topup topup-inactive has no active meter SN001022 in meter_registry")) << r.out;
  // The wallet report: only the meter whose fresh balance is still below.
  EXPECT_TRUE(has(r.out, "Meter ID: hp-meter-002\n    Serial: SN001002\n    Meter Balance: 3.75")) << r.out;
  EXPECT_TRUE(has(r.out, "Total meters needing topup: 1")) << r.out;
  EXPECT_TRUE(has(r.out, "Meter balance is now above minimum (likely topped up)  meter_id=hp-meter-006")) << r.out;
  // The fleet file's model codes are the seed's: the registry keeps them.
  EXPECT_FALSE(has(r.out + r.err + mt::read_file(folder + "/fleet_sync.log"), "hardware different")) << r.out;
  EXPECT_TRUE(has(line_with(r.out, " SN001010 "), "| P3.ax ")) << r.out;
  for (const auto& token : kTokens) EXPECT_FALSE(has(r.out + r.err, token)) << "a top-up token was printed";
}

}  // namespace

TEST(Demo, RunsEveryStepOnAFreshDatabaseAndStopsWhatItStarted) {
  DemoFolder f;
  auto r = run_demo(f.path, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_every_step(r, f.path);
  EXPECT_FALSE(has(r.out, "Left running"));
  EXPECT_TRUE(processes_in(f.path).empty()) << "the demo left its database or simulator running";
  EXPECT_FALSE(fs::exists(f.path + "/db"));
}

TEST(Demo, KeepLeavesDatabaseAndSimulatorRunningAndSaysHowToStopThem) {
  DemoFolder f;
  auto r = run_demo(f.path, {"--keep"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_every_step(r, f.path);
  std::string url = word_after(r.out, "Database:  psql ");
  std::string sim_pid = word_after(r.out, "  kill ");
  ASSERT_FALSE(url.empty()) << r.out;
  ASSERT_FALSE(sim_pid.empty()) << r.out;
  EXPECT_TRUE(has(r.out, "MEDIATOR_SERVER=127.0.0.1:")) << r.out;
  std::string stop_db = line_with(r.out, "scripts/testdb stop " + f.path + "/db");
  ASSERT_FALSE(stop_db.empty()) << r.out;

  // Both answer: the printed URL, and a program run by hand with the
  // printed settings.
  auto q =
      shell("psql -X -q -t -A '" + url + "' -c \"SELECT status FROM homeportal.topups WHERE id = 'topup-delivered'\"");
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "token_pushed\n");
  auto by_hand = shell(". '" + f.path + "/env' && '" + mt::bin_path("wallet_floor_job") + "'");
  EXPECT_EQ(by_hand.status, 0) << by_hand.err;
  EXPECT_TRUE(has(by_hand.out, "Total meters needing topup: 1")) << by_hand.out;

  // The printed commands stop them.
  EXPECT_EQ(shell("kill " + sim_pid + " &&" + stop_db).status, 0);
  // The simulator ends once its calls are done (within seconds); bounded.
  for (int i = 0; i < 600 && !processes_in(f.path).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(processes_in(f.path).empty()) << "still running after the printed stop commands";
  EXPECT_FALSE(fs::exists(f.path + "/db"));
}

TEST(Demo, UnknownOptionIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{"--bogus"}, {"--keep", "extra"}}) {
    DemoFolder f;
    auto r = run_demo(f.path, args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
    EXPECT_TRUE(has(r.err, "usage: scripts/demo [--keep]")) << r.err;
    EXPECT_TRUE(has(r.err, "unknown option " + args.back())) << r.err;
    EXPECT_FALSE(fs::exists(f.path)) << "started before checking its options";
  }
}
