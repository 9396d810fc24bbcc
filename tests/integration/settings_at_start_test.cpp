// Every program reads and checks its settings before any work: a malformed
// value ends it with status 1 (replica_gap_report: 2, its usage status) and
// one line naming the variable and the value (a fleet program then writes
// its run summary), and neither the database, the mediator nor the platform
// has been asked anything.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_machines.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "util/supabase_fake_rest.hpp"

namespace mt = meterops::testing;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> settings;  // the malformable settings it reads
  int status = 1;                     // for a malformed one
  bool summary = true;                // a fleet program's run summary follows
};

struct Bad {
  std::string variable;
  std::string value;
};

const std::vector<Bad> kBadValues = {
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
};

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
                                           "OUTAGE_LIMIT"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<std::string> without(std::vector<std::string> base, const std::string& variable) {
  base.erase(std::remove(base.begin(), base.end(), variable), base.end());
  return base;
}

}  // namespace

TEST(SettingsAtStart, MalformedValueEndsEveryProgramBeforeAnyWork) {
  mt::FakeRest rest;
  mt::MediatorSim sim;
  mt::FakeMachines platform;
  mt::TempDir dir;
  const std::vector<Program> programs = {
      {"fleet_sync", {"--freq", "hourly"}, with(kService, {"MAX_PARALLEL_JOBS"})},
      {"token_dispatch_batch", {}, with(kService, {"MAX_PARALLEL_JOBS", "TOKEN_CLAIM_STALE_SECONDS"})},
      {"credit_mode_sweep", {"--esco", "ACME"}, kService},
      {"wallet_floor_job", {}, kService},
      {"polyphase_export", {"--serial", "S1", "--folder", dir.path(), "--day", "2024-03-01"}, kService},
      // It finds its mediators by name and never reads MEDIATOR_SERVER.
      {"clock_drift_repair",
       {},
       with(without(kService, "MEDIATOR_SERVER"),
            {"MAX_PARALLEL_JOBS", "DRIFT_THRESHOLD_SECONDS", "MEDIATOR_PORT", "MEDIATOR_USE_PRIVATE_ADDRESS",
             "FLY_DNS_SERVER", "PUBLIC_DNS_SERVER"})},
      {"mediator_ctl",
       {"list"},
       {"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_PORT", "MEDIATOR_USE_PRIVATE_ADDRESS", "FLY_DNS_SERVER",
        "PUBLIC_DNS_SERVER", "MEDIATOR_DEBUG_DEADLOCKS"},
       1,
       false},
      {"replica_diff", {dir.path(), dir.path()}, {"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_DEBUG_DEADLOCKS"}, 1, false},
      {"replica_gap_report",
       {dir.path(), "2024-01-01", "2024-01-02"},
       {"LOG_LEVEL", "LOG_FORMAT", "MEDIATOR_DEBUG_DEADLOCKS"},
       2,
       false},
  };
  for (const auto& p : programs) {
    for (const auto& bad : kBadValues) {
      if (std::find(p.settings.begin(), p.settings.end(), bad.variable) == p.settings.end()) continue;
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
               {"LOG_LEVEL", std::nullopt},
               {"LOG_FORMAT", std::nullopt}};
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
  EXPECT_TRUE(rest.seen.empty()) << rest.seen.size() << " database requests, first " << rest.seen.front().target;
  EXPECT_TRUE(sim.journal().empty());
  EXPECT_TRUE(platform.requests().empty());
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
