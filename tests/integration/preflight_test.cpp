// --check of every program that talks to a service, run as processes against
// PostgreSQL (direct, and through rest_gateway), mediator_sim and the fake
// machines platform: a complete database passes with one line per table use
// of util/program_tables, a dropped column, table or privilege is named, a
// stopped mediator, a mediator without TokenStatus and an unreachable
// platform fail, nothing is written, and no key is ever printed.
// ctest-label: concurrency
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_machines.hpp"
#include "support/mediator_sim.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "util/program_tables.hpp"

namespace mt = meterops::testing;
namespace util = meterops::util;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Every key the settings carry; none may appear in any output.
const std::vector<std::string> kSecrets = {"anon-secret",  "flows-secret", "backend-secret",
                                           "token-secret", "fly-secret",   "pw-secret"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The database URL with a password (trust authentication ignores it), so a
// leak of it would show.
std::string with_password(const std::string& url, const std::string& user = "postgres") {
  auto at = url.find("postgres@");
  return url.substr(0, at) + user + ":pw-secret@" + url.substr(at + std::string("postgres@").size());
}

// rest_gateway over `database_url` on a free loopback port.
struct RestGateway {
  mt::TempDir dir;
  std::unique_ptr<mt::BackgroundProcess> proc;
  std::string url;
  explicit RestGateway(const std::string& database_url) {
    proc = std::make_unique<mt::BackgroundProcess>(
        mt::bin_path("rest_gateway"), std::vector<std::string>{"--database", database_url, "--listen", "127.0.0.1:0",
                                                               "--port-file", dir.file("port")});
    auto port = mt::wait_for_file(dir.file("port"));
    if (!port) throw std::runtime_error("rest_gateway did not start: " + proc->stderr_text());
    url = "http://127.0.0.1:" + std::to_string(std::stoi(*port));
  }
};

enum class Sim { running, stopped, without_token_status };
enum class Backend { direct, rest };

struct Case {
  std::string what;
  std::string program;
  std::vector<std::string> args;
  std::string sql;  // run on the scratch database first
  int status;
  std::vector<std::string> expected;  // texts standard output must hold
  Sim sim = Sim::running;
  bool platform_up = true;
  Backend backend = Backend::direct;
  Env env = {};
};

struct CheckRun {
  mt::ProcessResult result;
  std::vector<nlohmann::json> journal;  // the simulator's calls
};

CheckRun run_case(const Case& c) {
  mt::TestDatabase db;
  if (!c.sql.empty()) db.exec(c.sql);
  std::vector<std::string> sim_args;
  if (c.sim == Sim::without_token_status) sim_args = {"--unimplemented", "TokenStatus"};
  mt::MediatorSim sim(nlohmann::json::object(), 0, sim_args);
  if (c.sim == Sim::stopped) sim.stop();
  mt::FakeMachines fly;
  std::optional<RestGateway> gateway;
  if (c.backend == Backend::rest) gateway.emplace(db.url());
  mt::TempDir dir;
  mt::ProcessOptions o;
  o.env = {{"SUPABASE_URL", gateway ? gateway->url : with_password(db.url())},
           {"SUPABASE_ANON_KEY", "anon-secret"},
           {"FLOWS_ROLE_KEY", "flows-secret"},
           {"PUBLIC_BACKEND_ROLE_KEY", "backend-secret"},
           {"SUPABASE_ACCESS_TOKEN", "token-secret"},
           {"MEDIATOR_SERVER", sim.address()},
           {"MEDIATOR_CONNECT_TIMEOUT_SECONDS", "2"},
           {"FLY_REGION", "lhr"},
           {"FLY_API_TOKEN", "fly-secret"},
           {"FLY_API_HOSTNAME", c.platform_up ? fly.url() : "http://127.0.0.1:" + std::to_string(mt::free_port())},
           {"MEDIATOR_APP", "mediators-test"},
           {"METRICS_TEXTFILE", dir.file("metrics.prom")},
           {"LOG_FORMAT", std::nullopt},
           {"MAX_PARALLEL_JOBS", std::nullopt}};
  for (const auto& [k, v] : c.env) o.env[k] = v;
  o.timeout = std::chrono::seconds(60);
  std::vector<std::string> args = c.args;
  args.push_back("--check");
  CheckRun run{mt::run_process(mt::bin_path(c.program), args, o), {}};
  // A check writes nothing: no metrics file, no mediator call but TokenStatus.
  EXPECT_FALSE(std::filesystem::exists(dir.file("metrics.prom"))) << c.what;
  if (c.sim != Sim::stopped) run.journal = sim.journal();
  for (const auto& call : run.journal) EXPECT_EQ(call.value("op", ""), "token_status") << c.what << ": " << call;
  return run;
}

void expect_no_secrets(const Case& c, const mt::ProcessResult& r) {
  for (const auto& s : kSecrets) EXPECT_FALSE(contains(r.out + r.err, s)) << c.what << " leaked " << s;
}

const std::vector<std::string> kFleetPrograms = {"fleet_sync",       "token_dispatch_batch", "credit_mode_sweep",
                                                 "wallet_floor_job", "polyphase_export",     "clock_drift_repair"};

}  // namespace

// A complete database: one "ok" line per table use of the program's table,
// one per service, and the closing line.
TEST(Preflight, CompleteDatabasePassesWithALinePerTableUse) {
  for (Backend backend : {Backend::direct, Backend::rest}) {
    for (const auto& program : kFleetPrograms) {
      Case c{program + (backend == Backend::rest ? " over REST" : ""), program, {}, "", 0, {}};
      c.backend = backend;
      auto r = run_case(c).result;
      SCOPED_TRACE(c.what + "\n" + r.out + r.err);
      EXPECT_EQ(r.status, 0);
      expect_no_secrets(c, r);
      auto lines = lines_of(r.out);
      ASSERT_FALSE(lines.empty());
      for (const auto& line : lines) {
        bool held = line.size() >= 4 && (line.substr(line.size() - 4) == "  ok" || contains(line, "  ok (") ||
                                         line.rfind("check  " + program + "  ok: ", 0) == 0);
        EXPECT_TRUE(held) << line;
      }
      EXPECT_EQ(lines.front(), "settings  " + program + "  ok");
      const auto& services = util::program_services(program);
      std::size_t database_lines = 0;
      for (const auto& line : lines) database_lines += line.rfind("database  ", 0) == 0;
      EXPECT_EQ(database_lines, services.tables.size());
      for (const auto& use : services.tables) {
        std::string want = "database  " + util::client_name(use.client) + "  ";
        bool found = false;
        for (const auto& line : lines)
          found |= line.rfind(want, 0) == 0 && contains(line, "  " + util::describe(use) + "  ");
        EXPECT_TRUE(found) << util::describe(use);
        // Writes over REST: the columns only; privileges need the direct URL.
        if (use.access != util::Access::read) {
          for (const auto& line : lines) {
            if (!contains(line, util::describe(use))) continue;
            EXPECT_EQ(contains(line, "privileges are checked through a postgresql:// URL only"),
                      backend == Backend::rest)
                << line;
          }
        }
      }
      EXPECT_EQ(contains(r.out, "mediator  "), services.mediator);
      EXPECT_EQ(contains(r.out, "TokenStatus"), services.token_status);
      EXPECT_EQ(contains(r.out, "platform  "), services.platform);
      EXPECT_EQ(lines.back().rfind("check  " + program + "  ok: ", 0), 0u) << lines.back();
    }
  }
}

// What is missing, named; the other checks still run and the status is 1.
TEST(Preflight, MissingColumnsTablesPrivilegesAndServicesAreNamed) {
  const std::vector<Case> cases = {
      {"fleet_sync without meter_registry.hardware",
       "fleet_sync",
       {},
       "ALTER TABLE meter_registry DROP COLUMN hardware CASCADE;",
       1,
       {"read meter_registry(id, serial, esco, mode, ip_address, hardware, firmware_version)  missing column "
        "meter_registry.hardware\n",
        "update meter_registry(hardware, firmware_version, prepay_enabled)  missing column meter_registry.hardware\n",
        "read escos(id, code)  ok\n", "mediator  ", "check  fleet_sync  2 of "}},
      {"credit_mode_sweep without two registry columns",
       "credit_mode_sweep",
       {},
       "ALTER TABLE meter_registry DROP COLUMN hardware, DROP COLUMN prepay_enabled;",
       1,
       {"missing columns meter_registry.prepay_enabled, meter_registry.hardware\n"}},
      {"token_dispatch_batch without topups.notes",
       "token_dispatch_batch",
       {},
       "ALTER TABLE homeportal.topups DROP COLUMN notes;",
       1,
       {"database  backend  ",
        "read homeportal.topups(id, meter, token, status, notes, used_at)  missing column "
        "topups.notes\n",
        "update homeportal.topups(status, notes, used_at)  missing column topups.notes\n",
        "TokenStatus (--reconcile)  ok\n"}},
      {"wallet_floor_job without wallets.minimum_balance over REST",
       "wallet_floor_job",
       {},
       "ALTER TABLE homeportal.wallets DROP COLUMN minimum_balance;",
       1,
       {"missing column wallets.minimum_balance\n", "read homeportal.meters(id, serial, balance, wallet)  ok\n"},
       Sim::running,
       true,
       Backend::rest},
      {"clock_drift_repair without meter_shadows",
       "clock_drift_repair",
       {},
       "DROP TABLE meter_shadows;",
       1,
       {"read meter_shadows(id, clock_time_diff_seconds)  missing table public.meter_shadows\n",
        "platform  http://127.0.0.1:"}},
      {"polyphase_export without meter_registry",
       "polyphase_export",
       {},
       "DROP TABLE meter_registry CASCADE;",
       1,
       {"database  access-token  ", "missing table public.meter_registry\n"}},
      {"fleet_sync with the mediator stopped",
       "fleet_sync",
       {},
       "",
       1,
       {"read meter_metrics(name, run_frequency, enabled, *)  ok\n", "connect (plaintext)  unreachable: "},
       Sim::stopped},
      {"token_dispatch_batch with the mediator stopped",
       "token_dispatch_batch",
       {},
       "",
       1,
       {"unreachable: ", "TokenStatus (--reconcile)  not checked: the mediator could not be reached\n"},
       Sim::stopped},
      {"token_dispatch_batch, a mediator without TokenStatus",
       "token_dispatch_batch",
       {},
       "",
       1,
       {"connect (plaintext)  ok\n", "TokenStatus (--reconcile)  not offered (UNIMPLEMENTED)",
        "check  token_dispatch_batch  1 of "},
       Sim::without_token_status},
      {"fleet_sync does not need TokenStatus",
       "fleet_sync",
       {},
       "",
       0,
       {"connect (plaintext)  ok\n"},
       Sim::without_token_status},
      {"clock_drift_repair, platform unreachable",
       "clock_drift_repair",
       {"--esco", "ACME"},
       "",
       1,
       {"list app mediators-test  unreachable: ", "check  clock_drift_repair  1 of "},
       Sim::running,
       false},
      {"mediator_ctl, platform unreachable",
       "mediator_ctl",
       {},
       "",
       1,
       {"list app mediators-test  unreachable: "},
       Sim::running,
       false},
      {"mediator_ctl, platform up",
       "mediator_ctl",
       {},
       "",
       0,
       {"settings  mediator_ctl  ok\n", "list app mediators-test  ok (0 machines)\n", "check  mediator_ctl  ok: 2 "}},
  };
  for (const auto& c : cases) {
    CheckRun run = run_case(c);
    const auto& r = run.result;
    SCOPED_TRACE(c.what + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, c.status);
    for (const auto& e : c.expected) EXPECT_TRUE(contains(r.out, e)) << "missing: " << e;
    expect_no_secrets(c, r);
  }
}

// On the direct backend the role's privileges are asked: a role that may
// read the operator tables but not write them passes every read and fails
// the write, naming the columns.
TEST(Preflight, PrivilegesOfTheConnectionRoleAreNamed) {
  mt::TestDatabase db;
  const std::string role = "preflight_" + db.name();
  db.exec("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA public TO " + role +
          "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role + ";");
  // The role is the cluster's: it goes again whatever the test finds.
  struct Drop {
    mt::TestDatabase& db;
    std::string role;
    ~Drop() {
      try {
        db.exec("DROP OWNED BY " + role + "; DROP ROLE " + role + ";");
      } catch (const std::exception&) {
      }
    }
  } drop{db, role};
  mt::FakeMachines fly;
  mt::ProcessOptions o;
  o.env = {{"SUPABASE_URL", with_password(db.url(), role)},
           {"SUPABASE_ANON_KEY", "anon-secret"},
           {"FLOWS_ROLE_KEY", "flows-secret"},
           {"FLY_API_TOKEN", "fly-secret"},
           {"FLY_API_HOSTNAME", fly.url()},
           {"MEDIATOR_APP", "mediators-test"},
           {"LOG_FORMAT", std::nullopt}};
  auto r = mt::run_process(mt::bin_path("clock_drift_repair"), {"--check"}, o);
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.status, 1);
  for (const std::string e :
       {"read meter_shadows(id, clock_time_diff_seconds)  ok\n", "read meter_registry(id, serial, mode, esco)  ok\n",
        "update meter_shadows(clock_time_diff_seconds, clock_time_diff_synced_at)  no UPDATE privilege on "
        "meter_shadows.clock_time_diff_seconds, meter_shadows.clock_time_diff_synced_at\n",
        "check  clock_drift_repair  1 of "}) {
    EXPECT_TRUE(contains(r.out, e)) << "missing: " << e;
  }
  Case c{"limited role", "clock_drift_repair", {}, "", 1, {}};
  expect_no_secrets(c, r);
  // Granted the columns it writes, the same role passes.
  db.exec("GRANT UPDATE (clock_time_diff_seconds, clock_time_diff_synced_at) ON meter_shadows TO " + role + ";");
  r = mt::run_process(mt::bin_path("clock_drift_repair"), {"--check"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The missing-setting checks of a run, with its statuses and messages, come
// first: no check line is written then.
TEST(Preflight, MissingSettingsEndAsARunDoes) {
  const std::vector<Case> cases = {
      {"token_dispatch_batch without PUBLIC_BACKEND_ROLE_KEY",
       "token_dispatch_batch",
       {},
       "",
       4,
       {"Environment variable PUBLIC_BACKEND_ROLE_KEY not set."},
       Sim::running,
       true,
       Backend::direct,
       {{"PUBLIC_BACKEND_ROLE_KEY", std::nullopt}}},
      {"fleet_sync without MEDIATOR_SERVER",
       "fleet_sync",
       {},
       "",
       4,
       {"Environment variable MEDIATOR_SERVER not set."},
       Sim::running,
       true,
       Backend::direct,
       {{"MEDIATOR_SERVER", ""}}},
      {"wallet_floor_job without FLY_REGION",
       "wallet_floor_job",
       {},
       "",
       4,
       {"Environment variable FLY_REGION not set."},
       Sim::running,
       true,
       Backend::direct,
       {{"FLY_REGION", std::nullopt}}},
      {"polyphase_export without SUPABASE_ACCESS_TOKEN",
       "polyphase_export",
       {},
       "",
       1,
       {"SUPABASE_ACCESS_TOKEN not set"},
       Sim::running,
       true,
       Backend::direct,
       {{"SUPABASE_ACCESS_TOKEN", std::nullopt}}},
      {"clock_drift_repair without FLY_API_TOKEN",
       "clock_drift_repair",
       {},
       "",
       1,
       {"FLY_API_TOKEN"},
       Sim::running,
       true,
       Backend::direct,
       {{"FLY_API_TOKEN", std::nullopt}}},
      {"mediator_ctl without FLY_API_TOKEN",
       "mediator_ctl",
       {},
       "",
       1,
       {"FLY_API_TOKEN"},
       Sim::running,
       true,
       Backend::direct,
       {{"FLY_API_TOKEN", std::nullopt}}},
      {"fleet_sync with a malformed setting",
       "fleet_sync",
       {},
       "",
       1,
       {"MAX_PARALLEL_JOBS"},
       Sim::running,
       true,
       Backend::direct,
       {{"MAX_PARALLEL_JOBS", "abc"}}},
  };
  for (const auto& c : cases) {
    auto r = run_case(c).result;
    SCOPED_TRACE(c.what + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, c.status);
    for (const auto& e : c.expected) EXPECT_TRUE(contains(r.err, e)) << "missing: " << e;
    EXPECT_EQ(r.out, "");
    expect_no_secrets(c, r);
  }
}

// The run's required options are not required for a check, and still
// refused when malformed.
TEST(Preflight, RequiredOptionsOfARunAreNotRequired) {
  for (const auto& program : {"fleet_sync", "credit_mode_sweep", "polyphase_export", "mediator_ctl"}) {
    Case c{program, program, {}, "", 0, {}};
    auto r = run_case(c).result;
    EXPECT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }
  Case bad{"fleet_sync --freq weekly", "fleet_sync", {"--freq", "weekly"}, "", 2, {}};
  EXPECT_EQ(run_case(bad).result.status, 2);
}
