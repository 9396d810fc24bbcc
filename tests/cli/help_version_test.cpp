// --help and --version of every program, run as processes: answered before
// any setting is read, with none set or with malformed ones, and --help
// ending with the program's settings and exit statuses.
#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/program_facts.hpp"
#include "util/version.hpp"

using namespace meterops;
namespace mt = meterops::testing;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> args;  // an ordinary command line
  int malformed_status;           // what a malformed setting ends it with
};

const std::vector<Program> kPrograms = {
    {"fleet_sync", {"--freq", "hourly"}, 1},
    {"token_dispatch_batch", {"--esco", "ACME"}, 1},
    {"credit_mode_sweep", {"--esco", "ACME", "--dry-run"}, 1},
    {"wallet_floor_job", {}, 1},
    {"polyphase_export", {"--serial", "S1", "--folder", "/nonexistent/export", "--day", "2024-03-01"}, 1},
    {"clock_drift_repair", {"--dry-run"}, 1},
    {"replica_gap_report", {"/nonexistent/root", "2024-01-01", "2024-01-02"}, 2},
    {"replica_diff", {"/nonexistent/a", "/nonexistent/b"}, 1},
    {"mediator_ctl", {"list"}, 1},
};

// One malformed value for every program: each reads at least one of them.
const std::map<std::string, std::optional<std::string>> kMalformed = {
    {"MAX_PARALLEL_JOBS", "abc"},
    {"LOG_LEVEL", "loud"},
    {"REPLICA_SCAN_THREADS", "0"},
    {"MEDIATOR_PORT", "99999"},
    {"MEDIATOR_SERVER", "no-port"},
    {"SUPABASE_TIMEOUT_SECONDS", "soon"},
    {"MEDIATOR_DEBUG_DEADLOCKS", "often"},
    {"OUTAGE_LIMIT", "0"},
    {"SHARD_COUNT", "3"},
    {"LOG_FORMAT", std::nullopt},
};

struct Setting {
  const char* what;
  bool clear;
  std::map<std::string, std::optional<std::string>> env;
};

const Setting kSettings[] = {{"no settings at all", true, {}}, {"malformed settings", false, kMalformed}};

mt::ProcessResult run(const Program& p, const Setting& s, std::vector<std::string> args) {
  mt::ProcessOptions o;
  o.clear_env = s.clear;
  o.env = s.env;
  o.timeout = std::chrono::seconds(30);
  return mt::run_process(mt::bin_path(p.name), args, o);
}

std::vector<std::string> plus(std::vector<std::string> args, const std::string& more) {
  args.push_back(more);
  return args;
}

// Whether git describes the checkout the programs were built from; then
// --version must carry its description.
bool described_checkout() {
  if (!std::filesystem::exists(mt::source_path(".git"))) return false;
  auto r = mt::run_process("/usr/bin/env",
                           {"git", "-C", mt::source_path(""), "--no-optional-locks", "describe", "--always", "--tags"});
  return r.status == 0 && !r.out.empty();
}

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace

TEST(HelpAndVersion, VersionNamesProgramAndVersionBeforeAnySetting) {
  const bool described = described_checkout();
  for (const auto& p : kPrograms) {
    const std::regex form(escaped(p.name) + " " + escaped(util::project_version()) + (described ? "" : "(") +
                          R"( \([A-Za-z0-9._+/-]+\))" + (described ? "" : ")?") + "\n");
    for (const auto& s : kSettings) {
      for (const auto& args : {std::vector<std::string>{"--version"}, plus(p.args, "--version")}) {
        SCOPED_TRACE(p.name + " " + ::testing::PrintToString(args) + ", " + s.what);
        auto r = run(p, s, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, form)) << "'" << r.out << "'";
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

TEST(HelpAndVersion, HelpEndsWithSettingsAndStatusesBeforeAnySetting) {
  for (const auto& p : kPrograms) {
    const std::string facts = util::render_facts(util::program_facts(p.name));
    for (const auto& s : kSettings) {
      for (const auto& args :
           {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}, plus(p.args, "--help")}) {
        SCOPED_TRACE(p.name + " " + ::testing::PrintToString(args) + ", " + s.what);
        auto r = run(p, s, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Usage: " + p.name), std::string::npos) << r.out;
        // A sub-command's help lists its own options, not the program's.
        if (args.size() == 1) {
          EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        }
        ASSERT_GE(r.out.size(), facts.size() + 2) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - facts.size() - 2), "\n\n" + facts) << r.out;
      }
    }
  }
  // A sub-command's --help shows that sub-command's options.
  auto r = run(kPrograms.back(), kSettings[1], {"create", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--cert-auth"), std::string::npos) << r.out;
}

// The malformed settings above do stop each program when it is asked to
// run, so the answers before were given in spite of them.
TEST(HelpAndVersion, TheSameMalformedSettingsStopAnOrdinaryRun) {
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.name);
    auto r = run(p, kSettings[1], p.args);
    EXPECT_EQ(r.status, p.malformed_status) << r.err;
    EXPECT_EQ(r.out, "");
  }
}
