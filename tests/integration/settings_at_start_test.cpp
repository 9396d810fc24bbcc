// ctest-label: concurrency (its fakes serve on threads, and the programs it runs start their own)
// Every program reads and checks its settings before any work: a malformed
// value ends it with status 1 (replica_gap_report: 2, its usage status) and
// one line naming the variable and the value (a fleet program then writes
// its run summary), and neither the database, the mediator nor the platform
// has been asked anything. Every number has a range, its bounds accepted; a
// key that holds a control character, and a mediator address with a
// password, are refused the same way without the secret being shown.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_machines.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "db/supabase_fake_rest.hpp"

namespace mt = meterops::testing;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> settings;   // the malformable settings it reads
  int status = 1;                      // for a malformed one
  bool summary = true;                 // a fleet program's run summary follows
  std::vector<std::string> keys = {};  // the keys and tokens it sends
};

struct Bad {
  std::string variable;
  std::string value;
};

// Each numeric setting's range: both bounds are accepted, one step past
// either is refused.
struct Range {
  std::string variable;
  std::string lowest, highest;
  std::string below, above;
};

const std::vector<Range> kRanges = {
    {"MEDIATOR_DEADLINE_SECONDS", "0.001", "86400", "0", "86400.5"},
    {"MEDIATOR_CONNECT_TIMEOUT_SECONDS", "0.001", "86400", "-0.5", "86401"},
    {"SUPABASE_CONNECT_TIMEOUT_SECONDS", "1", "86400", "0", "86401"},
    {"SUPABASE_TIMEOUT_SECONDS", "1", "86400", "0", "15000000000"},
    {"SUPABASE_POOL_SIZE", "1", "10000", "0", "10001"},
    {"METRICS_PUSH_TIMEOUT_SECONDS", "1", "86400", "0", "86401"},
    {"OUTAGE_LIMIT", "1", "1000000", "0", "1000001"},
    {"MAX_PARALLEL_JOBS", "1", "100000", "0", "100001"},
    {"TOKEN_CLAIM_STALE_SECONDS", "0", "604800", "-1", "15000000000"},
    {"DRIFT_THRESHOLD_SECONDS", "-31536000", "31536000", "-31536001", "31536001"},
    {"MEDIATOR_PORT", "1", "65535", "0", "4294967297"},
    {"FLY_API_TIMEOUT_SECONDS", "1", "86400", "0", "86401"},
    {"ENGINE_THREADS", "0", "64", "-1", "65"},
    {"ENGINE_GATHER_MS", "0", "100", "-1", "101"},
    {"REPLICA_SCAN_THREADS", "1", "64", "0", "65"},
};

const std::vector<Bad> kBadValues = [] {
  std::vector<Bad> bad = {
      {"LOG_LEVEL", "loud"},
      {"LOG_FORMAT", "xml"},
      {"MEDIATOR_DEADLINE_SECONDS", "abc"},
      {"MEDIATOR_CONNECT_TIMEOUT_SECONDS", "-2"},
      {"SUPABASE_CONNECT_TIMEOUT_SECONDS", "soon"},
      {"SUPABASE_TIMEOUT_SECONDS", "0"},
      {"SUPABASE_POOL_SIZE", "-3"},
      {"SUPABASE_HTTP_KEEPALIVE", "maybe"},
      {"SUPABASE_PG_PREPARE", "sometimes"},
      {"SUPABASE_CA_FILE", "/nonexistent/gateway-ca.pem"},
      {"MEDIATOR_CA_CERT", "/nonexistent/ca.pem"},
      {"MEDIATOR_SERVER", "no-port-here"},
      {"MAX_PARALLEL_JOBS", "many"},
      {"DRIFT_THRESHOLD_SECONDS", "20s"},
      {"MEDIATOR_PORT", "99999"},
      {"MEDIATOR_USE_PRIVATE_ADDRESS", "perhaps"},
      {"FLY_DNS_SERVER", "fdaa::3,fdaa::4"},
      {"PUBLIC_DNS_SERVER", "8.8.8.8 1.1.1.1"},
      {"MEDIATOR_DEBUG_DEADLOCKS", "sometimes"},
      {"OUTAGE_LIMIT", "0"},
      {"TOKEN_CLAIM_STALE_SECONDS", "an-hour"},
      // Digits too many for any integer type: out of range, never wrapped.
      {"SUPABASE_TIMEOUT_SECONDS", "99999999999999999999999"},
      {"DRIFT_THRESHOLD_SECONDS", "-99999999999999999999999"},
      {"MEDIATOR_PORT", "99999999999999999999999"},
  };
  for (const auto& r : kRanges) {
    bad.push_back({r.variable, r.below});
    bad.push_back({r.variable, r.above});
  }
  return bad;
}();

const std::vector<std::string> kService = {"LOG_LEVEL",
                                           "LOG_FORMAT",
                                           "MEDIATOR_DEADLINE_SECONDS",
                                           "MEDIATOR_CONNECT_TIMEOUT_SECONDS",
                                           "SUPABASE_CONNECT_TIMEOUT_SECONDS",
                                           "SUPABASE_TIMEOUT_SECONDS",
                                           "SUPABASE_POOL_SIZE",
                                           "SUPABASE_PG_PREPARE",
                                           "SUPABASE_HTTP_KEEPALIVE",
                                           "SUPABASE_CA_FILE",
                                           "MEDIATOR_CA_CERT",
                                           "MEDIATOR_SERVER",
                                           "MEDIATOR_DEBUG_DEADLOCKS",
                                           "METRICS_PUSH_TIMEOUT_SECONDS",
                                           "OUTAGE_LIMIT"};

const std::vector<std::string> kPlatform = {"MEDIATOR_PORT", "MEDIATOR_USE_PRIVATE_ADDRESS", "FLY_DNS_SERVER",
                                            "PUBLIC_DNS_SERVER", "FLY_API_TIMEOUT_SECONDS"};

// Every key and token any program sends.
const std::vector<std::string> kKeys = {"SUPABASE_ANON_KEY",     "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY",
                                        "SUPABASE_ACCESS_TOKEN", "FLY_API_TOKEN",  "SOCKS_USERNAME",
                                        "SOCKS_PASSWORD"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<std::string> without(std::vector<std::string> base, const std::string& variable) {
  base.erase(std::remove(base.begin(), base.end(), variable), base.end());
  return base;
}

bool reads(const std::vector<std::string>& list, const std::string& variable) {
  return std::find(list.begin(), list.end(), variable) != list.end();
}

std::vector<Program> programs(const std::string& dir) {
  return {
      {"fleet_sync",
       {"--freq", "hourly"},
       with(kService, {"MAX_PARALLEL_JOBS", "ENGINE_THREADS", "ENGINE_GATHER_MS"}),
       1,
       true,
       {"SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY"}},
      {"token_dispatch_batch",
       {},
       with(kService, {"MAX_PARALLEL_JOBS", "TOKEN_CLAIM_STALE_SECONDS"}),
       1,
       true,
       {"SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY"}},
      {"credit_mode_sweep", {"--esco", "ACME"}, kService, 1, true, {"SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY"}},
      {"wallet_floor_job", {}, kService, 1, true, {"SUPABASE_ANON_KEY", "PUBLIC_BACKEND_ROLE_KEY"}},
      {"polyphase_export",
       {"--serial", "S1", "--folder", dir, "--day", "2024-03-01"},
       kService,
       1,
       true,
       {"SUPABASE_ANON_KEY", "SUPABASE_ACCESS_TOKEN"}},
      // It finds its mediators by name and never reads MEDIATOR_SERVER.
      {"clock_drift_repair",
       {},
       with(with(without(kService, "MEDIATOR_SERVER"), {"MAX_PARALLEL_JOBS", "DRIFT_THRESHOLD_SECONDS"}), kPlatform),
       1,
       true,
       {"SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY", "FLY_API_TOKEN"}},
      {"mediator_ctl",
       {"list"},
       with({"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_DEBUG_DEADLOCKS"}, kPlatform),
       1,
       false,
       {"FLY_API_TOKEN", "SOCKS_USERNAME", "SOCKS_PASSWORD"}},
      {"replica_diff",
       {dir, dir},
       {"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_DEBUG_DEADLOCKS", "REPLICA_SCAN_THREADS"},
       1,
       false},
      {"replica_gap_report",
       {dir, "2024-01-01", "2024-01-02"},
       {"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_DEBUG_DEADLOCKS", "REPLICA_SCAN_THREADS"},
       2,
       false},
  };
}

// The fakes every case may reach (none of them must be asked anything) and
// the environment of a run that would get past its checks.
struct Services {
  mt::FakeRest rest;
  mt::MediatorSim sim;
  mt::FakeMachines platform;
  mt::TempDir dir;

  mt::ProcessOptions options() const {
    mt::ProcessOptions o;
    o.env = {{"SUPABASE_URL", rest.url()},
             {"SUPABASE_ANON_KEY", "anon"},
             {"FLOWS_ROLE_KEY", "flows-secret"},
             {"PUBLIC_BACKEND_ROLE_KEY", "backend-secret"},
             {"MEDIATOR_SERVER", sim.address()},
             {"FLY_REGION", "lhr"},
             {"SUPABASE_ACCESS_TOKEN", "token-secret"},
             {"FLY_API_TOKEN", "fly-secret"},
             {"FLY_API_HOSTNAME", platform.url()},
             {"MEDIATOR_APP", "mediators"},
             {"SOCKS_HOST", std::nullopt},
             {"SOCKS_PORT", std::nullopt},
             {"SOCKS_USERNAME", std::nullopt},
             {"SOCKS_PASSWORD", std::nullopt},
             {"LOG_LEVEL", std::nullopt},
             {"LOG_FORMAT", std::nullopt}};
    return o;
  }

  void expect_untouched() const {
    EXPECT_TRUE(rest.seen.empty()) << rest.seen.size() << " database requests, first " << rest.seen.front().target;
    EXPECT_TRUE(sim.journal().empty());
    EXPECT_TRUE(platform.requests().empty());
  }
};

// A run of `p` whose settings pass ends without any service asked: a fleet
// program at its first missing setting (SUPABASE_URL unset), mediator_ctl
// with a dry run, the replica tools on an empty folder.
mt::ProcessResult run_accepted(const Program& p, mt::ProcessOptions o, int& expected_status) {
  std::vector<std::string> args = p.args;
  if (p.summary) {
    o.env["SUPABASE_URL"] = std::nullopt;
    expected_status = p.name == "polyphase_export" ? 1 : 2;
  } else if (p.name == "mediator_ctl") {
    args = {"stop", "id1", "--dry-run"};
    expected_status = 0;
  } else {
    expected_status = 0;
  }
  return mt::run_process(mt::bin_path(p.name), args, o);
}

}  // namespace

TEST(SettingsAtStart, MalformedValueEndsEveryProgramBeforeAnyWork) {
  Services services;
  for (const auto& p : programs(services.dir.path())) {
    for (const auto& bad : kBadValues) {
      if (!reads(p.settings, bad.variable)) continue;
      mt::ProcessOptions o = services.options();
      o.env[bad.variable] = bad.value;
      auto r = mt::run_process(mt::bin_path(p.name), p.args, o);
      SCOPED_TRACE(p.name + " with " + bad.variable + "=" + bad.value);
      EXPECT_EQ(r.status, p.status) << r.err;
      auto lines = mt::lines_of(r.err);
      ASSERT_EQ(lines.size(), p.summary ? 2u : 1u) << r.err;
      if (p.summary) {
        EXPECT_NE(lines[1].find("run summary"), std::string::npos) << lines[1];
      }
      EXPECT_NE(lines[0].find(bad.variable), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(bad.value), std::string::npos) << lines[0];
      for (const char* secret : {"flows-secret", "backend-secret", "token-secret", "fly-secret"}) {
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "leaked a key: " << r.err;
      }
    }
  }
  services.expect_untouched();
}

// Both ends of every range pass the start-up checks, in every program that
// reads the setting.
TEST(SettingsAtStart, EveryNumericSettingAcceptsBothBoundsOfItsRange) {
  Services services;
  for (const auto& p : programs(services.dir.path())) {
    for (const auto& range : kRanges) {
      if (!reads(p.settings, range.variable)) continue;
      for (const auto& value : {range.lowest, range.highest}) {
        mt::ProcessOptions o = services.options();
        o.env[range.variable] = value;
        int expected = 0;
        auto r = run_accepted(p, o, expected);
        SCOPED_TRACE(p.name + " with " + range.variable + "=" + value);
        EXPECT_EQ(r.status, expected) << r.err;
        EXPECT_EQ(r.err.find("must be"), std::string::npos) << r.err;
        if (p.summary) {
          EXPECT_NE(r.err.find("not set"), std::string::npos) << r.err;
        }
      }
    }
  }
  services.expect_untouched();
}

// A key with a line break would end the HTTP header block early or forge a
// header; one read from a file often ends in a newline. Each program refuses
// the keys it sends at start, naming the variable and never showing the
// value, and leaves alone those it never sends.
TEST(SettingsAtStart, KeysWithControlCharactersAreRefusedUnshown) {
  Services services;
  const std::vector<std::string> forms = {"K3Y-text\r\nX-Injected: yes", "K3Y-text\n", "K3Y-text\rmore",
                                          "K3Y-text\x01"};
  for (const auto& p : programs(services.dir.path())) {
    for (const auto& key : kKeys) {
      for (const auto& value : forms) {
        mt::ProcessOptions o = services.options();
        o.env[key] = value;
        if (key.rfind("SOCKS_", 0) == 0) {
          for (const char* socks : {"SOCKS_HOST", "SOCKS_PORT", "SOCKS_USERNAME", "SOCKS_PASSWORD"}) {
            if (key != socks) o.env[socks] = "proxy-value";
          }
        }
        SCOPED_TRACE(p.name + " with " + key);
        std::string all;
        if (reads(p.keys, key)) {
          auto r = mt::run_process(mt::bin_path(p.name), p.args, o);
          EXPECT_EQ(r.status, 1) << r.err;
          auto lines = mt::lines_of(r.err);
          ASSERT_EQ(lines.size(), p.summary ? 2u : 1u) << r.err;
          EXPECT_NE(lines[0].find(key), std::string::npos) << lines[0];
          EXPECT_NE(lines[0].find("the value is not shown"), std::string::npos) << lines[0];
          all = r.out + r.err;
        } else {
          int expected = 0;
          auto r = run_accepted(p, o, expected);
          EXPECT_EQ(r.status, expected) << r.err;
          EXPECT_EQ(r.err.find(key + " "), std::string::npos) << r.err;
          all = r.out + r.err;
        }
        EXPECT_EQ(all.find("K3Y"), std::string::npos) << "the key was shown: " << all;
        EXPECT_EQ(all.find("X-Injected"), std::string::npos) << all;
      }
    }
  }
  services.expect_untouched();
}

// A mediator address with user information would put its password into
// every log line naming the mediator.
TEST(SettingsAtStart, MediatorServerWithUserInformationIsRefusedMasked) {
  Services services;
  const std::string address = "u:hunter2@" + services.sim.address();
  for (const auto& p : programs(services.dir.path())) {
    if (!reads(p.settings, "MEDIATOR_SERVER")) continue;
    mt::ProcessOptions o = services.options();
    o.env["MEDIATOR_SERVER"] = address;
    auto r = mt::run_process(mt::bin_path(p.name), p.args, o);
    SCOPED_TRACE(p.name);
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = mt::lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("MEDIATOR_SERVER"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("without user information"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("'***@" + services.sim.address() + "'"), std::string::npos) << lines[0];
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.err;
  }
  services.expect_untouched();
}

// A program checks only what it reads: a ConfigMap shared by every CronJob
// may hold a MEDIATOR_SERVER that clock_drift_repair never uses, and its
// missing-setting checks keep their statuses.
TEST(SettingsAtStart, ClockDriftRepairIgnoresMediatorServer) {
  mt::ProcessOptions o;
  o.env = {{"SUPABASE_URL", std::nullopt},     {"SUPABASE_ANON_KEY", "anon"},
           {"FLOWS_ROLE_KEY", "flows-secret"}, {"MEDIATOR_SERVER", "dns:///mediator.internal:50051"},
           {"LOG_LEVEL", std::nullopt},        {"LOG_FORMAT", std::nullopt}};
  auto r = mt::run_process(mt::bin_path("clock_drift_repair"), {}, o);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.find("MEDIATOR_SERVER"), std::string::npos) << r.err;
}
