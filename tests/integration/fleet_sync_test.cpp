// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "support/mediator_sim.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace mt = meterops::testing;
using nlohmann::json;

namespace {

// Seed for the happy-path test. ESCO e1 ('Acme') has five meters, and the test expects "4 meters
// found" and "3 meters after filtering": m5 is inactive and m4 has no IP address. m6 belongs to
// e2, and e3 has none. The hourly run finds six known syncers plus NoSuchSyncer, whose failure the
// test expects to be logged. The daily EnergyTotalsSyncer row and the disabled TariffStateSyncer
// row are not in that set.
const char* kFleet = R"SQL(
INSERT INTO escos (id, code) VALUES ('e1', 'Acme'), ('e2', 'a_me'), ('e3', 'Empty');
INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware, firmware_version, prepay_enabled) VALUES
  ('m1', 'S1', 'e1', 'active', '10.0.0.1', 'P1.ax', '1.0', false),
  ('m2', 'S2', 'e1', 'active', '10.0.0.2', NULL, NULL, NULL),
  ('m3', 'S3', 'e1', 'active', '10.0.0.3', 'P3.ax', '2.0', NULL),
  ('m4', 'S4', 'e1', 'active', NULL, 'P1.ax', '1.0', NULL),
  ('m5', 'S5', 'e1', 'inactive', '10.0.0.5', 'P1.ax', '1.0', NULL),
  ('m6', 'S6', 'e2', 'active', '10.0.0.6', 'P1.ax', '1.0', NULL);
INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES
  ('EnergyTotalsSyncer', 'hourly', true), ('ModelCodeSyncer', 'hourly', true), ('FirmwareLevelSyncer', 'hourly', true),
  ('PaymentModeSyncer', 'hourly', true), ('TariffStateSyncer', 'hourly', true), ('EventJournalSyncer', 'hourly', true),
  ('NoSuchSyncer', 'hourly', true), ('EnergyTotalsSyncer', 'daily', true), ('TariffStateSyncer', 'hourly', false);
)SQL";

// Builds the simulator's meters. S1 answers every reading with single-phase elements and four
// events, timestamps 789000000, 788999940, 788999880 and 788999820 with ids 3 to 6. S2 fails every
// operation ("*") with UNAVAILABLE. S3 returns three-phase totals.
json fleet() {
  json events = json::array();
  for (int i = 0; i < 4; ++i)
    events.push_back({{"timestamp", 789000000 - i * 60}, {"event_id", 3 + i}, {"event_set", 1}});
  return {{"S1",
           {{"hardware", "P1.ax"},
            {"firmware_version", "1.1"},
            {"prepay_enabled", true},
            {"element_a", {{"import_active", 1.5}, {"export_active", 0.25}}},
            {"element_b", {{"import_active", 2.5}, {"export_active", 0.5}}},
            {"tariffs_active", {{"rate", 0.3}}},
            {"events", events}}},
          {"S2", {{"hardware", "P1.cx"}, {"fail", {{"operation", "*"}, {"status", "UNAVAILABLE"}}}}},
          {"S3",
           {{"hardware", "P3.ax"},
            {"firmware_version", "2.0"},
            {"three_phase", {{"active_import", 9.5}, {"active_export", 1.0}}}}}};
}

// Runs the fleet_sync binary with a working base environment. Entries set to nullopt are variables
// the run must not see, as the error cases' "not set" messages show.
mt::ProcessResult fleet_sync(const mt::TestDatabase& db, const mt::MediatorSim& sim, std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
  mt::ProcessOptions o;
  o.env = {{"SUPABASE_URL", db.url()},         {"SUPABASE_ANON_KEY", "anon"},          {"FLOWS_ROLE_KEY", "role"},
           {"MEDIATOR_SERVER", sim.address()}, {"MAX_PARALLEL_JOBS", std::nullopt},    {"LOG_FORMAT", std::nullopt},
           {"LOG_LEVEL", std::nullopt},        {"THREE_PHASE_FAMILIES", std::nullopt}, {"ENGINE_THREADS", std::nullopt},
           {"ENGINE_GATHER_MS", std::nullopt}};
  // Overrides are applied after the defaults, so a case can replace any default or unset it with
  // nullopt.
  for (auto& [k, v] : env) o.env[k] = v;
  return mt::run_process(mt::bin_path("fleet_sync"), args, o);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The INSERT of `count` active, connected meters m<i> (serial S<i>, model
// P1.ax), meter i in the ESCO esco_of(i).
std::string insert_meters(int count, const std::function<std::string(int)>& esco_of) {
  // Every row gets the same IP address and model P1.ax. For example, count 2 with esco_of
  // returning "e1" gives ('m0', 'S0', 'e1', …),('m1', 'S1', 'e1', …).
  std::string sql = "INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware) VALUES ";
  for (int i = 0; i < count; ++i) {
    // A comma goes before every row but the first.
    sql += (i ? "," : "") + std::string("('m") + std::to_string(i) + "', 'S" + std::to_string(i) + "', '" + esco_of(i) +
           "', 'active', '10.0.0.1', 'P1.ax')";
  }
  return sql;
}

}  // namespace

// Each case changes one argument or setting and pins the exit status and message. The statuses are
// 2 for usage and Supabase settings, 3 for the role key, 4 for the mediator, 1 for bad numeric
// settings, 10 for no matching ESCO, and 11 for an ESCO without meters. An empty value counts as
// unset.
TEST(FleetSync, SettingsAndUsageErrors) {
  mt::TestDatabase db;
  mt::MediatorSim sim;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--freq", "hourly"},
       {{"SUPABASE_URL", std::nullopt}},
       2,
       "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {{"--freq", "hourly"},
       {{"SUPABASE_ANON_KEY", ""}},
       2,
       "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {{"--freq", "hourly"}, {{"FLOWS_ROLE_KEY", std::nullopt}}, 3, "Environment variable FLOWS_ROLE_KEY not set."},
      {{"--freq", "hourly"}, {{"MEDIATOR_SERVER", ""}}, 4, "Environment variable MEDIATOR_SERVER not set."},
      {{"--freq", "weekly"}, {}, 2, "usage:"},
      {{}, {}, 2, "--freq"},
      {{"--freq", "hourly", "--esco", "ac*"}, {}, 2, "may not contain '*'"},
      {{"--freq", "hourly"}, {{"MAX_PARALLEL_JOBS", "many"}}, 1, "MAX_PARALLEL_JOBS must be a whole number"},
      {{"--freq", "hourly", "--esco", "nobody"}, {}, 10, "no esco found for nobody"},
      {{"--freq", "hourly", "--esco", "%"}, {}, 10, "no esco found for %"},
      {{"--freq", "hourly", "--esco", "Empt_"}, {}, 10, "no esco found for Empt_"},
      {{"--freq", "hourly"}, {{"MAX_PARALLEL_JOBS", "0"}}, 1, "MAX_PARALLEL_JOBS"},
      {{"--freq", "hourly"}, {{"ENGINE_THREADS", "65"}}, 1, "ENGINE_THREADS must be a whole number from 0 to 64"},
      {{"--freq", "hourly"}, {{"ENGINE_THREADS", "-1"}}, 1, "ENGINE_THREADS must be at least 0"},
      {{"--freq", "hourly"}, {{"ENGINE_THREADS", "two"}}, 1, "ENGINE_THREADS must be a whole number"},
      {{"--freq", "hourly"},
       {{"ENGINE_GATHER_MS", "101"}},
       1,
       "ENGINE_GATHER_MS must be a whole number from 0 to 100, got 101"},
      {{"--freq", "hourly"}, {{"ENGINE_GATHER_MS", "-1"}}, 1, "ENGINE_GATHER_MS must be at least 0"},
      {{"--freq", "hourly"}, {{"ENGINE_GATHER_MS", "4ms"}}, 1, "ENGINE_GATHER_MS must be a whole number"},
      {{"--freq", "hourly", "--esco", "Empty", "extra"}, {}, 2, "usage:"},
      {{"--freq", "hourly", "--esco", "empty"}, {}, 11, "no meters record found"},
  };
  // The 'Empty' ESCO, which has no meters, is what the last case needs for status 11. "empty"
  // matches it despite the case difference, while "Empt_" and "%" find nothing, so they are not
  // treated as patterns.
  db.exec("INSERT INTO escos (id, code) VALUES ('e3', 'Empty')");
  for (const auto& c : cases) {
    auto r = fleet_sync(db, sim, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    // "role" is the FLOWS_ROLE_KEY value fleet_sync passes, so seeing it in standard error means
    // the key was printed.
    EXPECT_EQ(r.err.find("role"), std::string::npos) << "a key leaked: " << r.err;
  }
  // Every case stops before any meter is contacted.
  EXPECT_TRUE(sim.journal().empty());
}

// An ESCO code or a serial carrying terminal controls is shown escaped, in
// the log lines and in a usage error: the program's output holds no raw ESC
// or CR. JSON lines carry the text itself, and the syncer's warning names
// the meter in both forms.
TEST(FleetSync, TerminalControlsInTheEscoCodeAndSerialsAreEscaped) {
  mt::TestDatabase db;
  // The E'' literals below store exactly these bytes, ESC and CR included, in the escos and
  // meter_registry rows.
  const std::string code = "AC\x1b[31mME\rFAKE";
  const std::string serial = "S\x1b[2J9\r";
  db.exec(
      "INSERT INTO escos (id, code) VALUES ('ex', E'AC\\x1b[31mME\\rFAKE');"
      "INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'daily', true);"
      "INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware) VALUES "
      "('mx', E'S\\x1b[2J9\\r', 'ex', 'active', '10.0.0.1', 'P1.ax')");
  // The simulator reports P1.bx while the registry holds P1.ax, so ModelCodeSyncer logs the
  // hardware mismatch warning.
  mt::MediatorSim sim(json{{serial, {{"hardware", "P1.bx"}}}});
  auto raw_controls = [](const std::string& text) {
    return text.find('\x1b') != std::string::npos || text.find('\r') != std::string::npos;
  };
  const std::string warning = "fetched hardware and registry hardware different!";

  auto console = fleet_sync(db, sim, {"--freq", "daily", "--esco", code});
  EXPECT_EQ(console.status, 0) << console.err;
  EXPECT_FALSE(raw_controls(console.out + console.err)) << console.err;
  EXPECT_TRUE(has(console.err, R"(starting ... logger=jobs.fleet_sync esco="AC\u001b[31mME\rFAKE")")) << console.err;
  EXPECT_TRUE(has(console.err, warning +
                                   R"( logger=sync.model_code_syncer serial="S\u001b[2J9\r" meter_id=mx )"
                                   R"(mediator_address=)" +
                                   sim.address() + " new_hardware=P1.bx old_hardware=P1.ax"))
      << console.err;

  // Setting the registry back to P1.ax makes the JSON run see the same mismatch, since that run
  // must also log exactly one warning.
  db.exec("UPDATE meter_registry SET hardware = 'P1.ax'");
  auto as_json = fleet_sync(db, sim, {"--freq", "daily", "--esco", code}, {{"LOG_FORMAT", "json"}});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_FALSE(raw_controls(as_json.out + as_json.err)) << as_json.err;
  // In JSON the fields hold the raw text, so comparing with the original bytes shows the escaping
  // round-trips.
  auto warned = mt::log_events(as_json.err, warning);
  ASSERT_EQ(warned.size(), 1u) << as_json.err;
  EXPECT_EQ(warned[0]["logger"], "sync.model_code_syncer");
  EXPECT_EQ(warned[0]["serial"], serial);
  EXPECT_EQ(warned[0]["meter_id"], "mx");
  EXPECT_EQ(warned[0]["mediator_address"], sim.address());
  EXPECT_EQ(warned[0]["new_hardware"], "P1.bx");
  EXPECT_EQ(warned[0]["old_hardware"], "P1.ax");
  auto started = mt::log_events(as_json.err, "starting ...");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["esco"], code);

  struct Case {
    std::string esco;
    int status;
    std::string shown;
  };
  // Each bad ESCO argument fails at a different check, not found (10) or containing '*' (2). Each
  // message must show the escaped form and no raw control bytes.
  const Case cases[] = {
      {"NO\x1b[31mPE\rX", 10, R"(no esco found for NO\u001b[31mPE\rX)"},
      {"A\x1b[2J*\r", 2, R"(may not contain '*': A\u001b[2J*\r)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto r = fleet_sync(db, sim, {"--freq", "daily", "--esco", c.esco});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.shown)) << r.err;
    EXPECT_FALSE(raw_controls(r.out + r.err)) << r.err;
  }
}

TEST(FleetSync, HappyPathStoresReadingsRegistryUpdatesAndEventsOnce) {
  mt::TestDatabase db;
  db.exec(kFleet);
  mt::MediatorSim sim(fleet());
  // "ACME" selects the ESCO stored as 'Acme'.
  auto r = fleet_sync(db, sim, {"--freq", "hourly", "--esco", "ACME"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "starting ..."));
  EXPECT_TRUE(has(r.err, "4 meters found"));
  EXPECT_TRUE(has(r.err, "3 meters after filtering"));
  EXPECT_TRUE(has(r.err, "failure occurred syncing metric NoSuchSyncer"));
  EXPECT_TRUE(has(r.err, "finished"));

  // m1's element a and b readings become import_/export_ with suffixes a and b, and its tariffs
  // are stored as a JSON value. m3's three-phase totals become import_a and export_a. m2 stores
  // nothing.
  auto readings = db.query("SELECT meter_id, metric, value FROM meter_readings ORDER BY meter_id, metric");
  EXPECT_EQ(readings.dump(),
            R"([{"meter_id":"m1","metric":"export_a","value":0.25},{"meter_id":"m1","metric":"export_b","value":0.5},)"
            R"({"meter_id":"m1","metric":"import_a","value":1.5},{"meter_id":"m1","metric":"import_b","value":2.5},)"
            R"({"meter_id":"m1","metric":"tariffs_active","value":{"rate":0.3}},)"
            R"({"meter_id":"m3","metric":"export_a","value":1.0},{"meter_id":"m3","metric":"import_a","value":9.5}])");
  // m1 takes firmware 1.1 and prepay true from the mediator, and its hardware already matched. m2
  // stays all null because every call failed. m3 already matched.
  auto registry = db.query(
      "SELECT id, hardware, firmware_version, prepay_enabled FROM meter_registry WHERE id IN ('m1','m2','m3') ORDER BY "
      "id");
  EXPECT_EQ(registry.dump(), R"([{"id":"m1","hardware":"P1.ax","firmware_version":"1.1","prepay_enabled":true},)"
                             R"({"id":"m2","hardware":null,"firmware_version":null,"prepay_enabled":null},)"
                             R"({"id":"m3","hardware":"P3.ax","firmware_version":"2.0","prepay_enabled":null}])");
  // One row per event in S1's list of four.
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM meter_event_log WHERE meter_id = 'm1'")[0]["n"], 4);
  // The unreachable meter's metrics are each logged with its id; the others completed.
  std::size_t m2_failures = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!has(line, "failure occurred syncing metric") || has(line, "NoSuchSyncer")) continue;
    EXPECT_TRUE(has(line, "meter_id=m2") && has(line, "UNAVAILABLE")) << line;
    ++m2_failures;
  }
  // Six known syncer names are enabled hourly. Without the energy totals that leaves five failures
  // for m2.
  EXPECT_EQ(m2_failures, 5u);  // all but the energy totals, skipped without a model code
  // Inactive, unconnected and other-ESCO meters were never asked.
  for (const auto& call : sim.journal()) {
    EXPECT_TRUE(call["serial"] == "S1" || call["serial"] == "S2" || call["serial"] == "S3") << call.dump();
  }

  // Events already stored are not inserted again, so the count stays at 4 on the second run and
  // the log reports the unseen-events count.
  auto again = fleet_sync(db, sim, {"--freq", "hourly", "--esco", "acme"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM meter_event_log")[0]["n"], 4);
  EXPECT_TRUE(has(again.err, "unseen events count"));
}

TEST(FleetSync, WithoutEscoTheWholeFleetRunsAndThePoolIsBounded) {
  mt::TestDatabase db;
  db.exec("INSERT INTO escos (id, code) VALUES ('e1', 'A'), ('e2', 'B')");
  // Meters alternate between e1 and e2, and with no --esco both ESCOs' six meters are synced.
  db.exec(insert_meters(12, [](int i) { return "e" + std::to_string(1 + i % 2); }) +
          "; INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'daily', true)");
  // The 100 ms delay keeps calls open long enough to overlap. That makes the lower bound of 2
  // reachable while the limit of 3 is checked.
  mt::MediatorSim sim(json::object(), 100);
  auto r = fleet_sync(db, sim, {"--freq", "daily"}, {{"MAX_PARALLEL_JOBS", "3"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.calls("hardware").size(), 12u);
  EXPECT_LE(sim.peak_concurrency(), 3);
  EXPECT_GE(sim.peak_concurrency(), 2);
}

// Either engine, and fibers on one thread or several: every meter is asked
// once, never more at once than MAX_PARALLEL_JOBS, and with fibers hundreds
// are in flight together.
TEST(FleetSync, EveryEngineHonoursTheInFlightLimit) {
  mt::TestDatabase db;
  // ESCO B: 40 of the 400 meters, for the small limits.
  db.exec("INSERT INTO escos (id, code) VALUES ('e1', 'A'), ('e2', 'B')");
  // Meters 0 to 39 belong to B and the other 360 to A. Two daily syncers mean each meter gets a
  // hardware call and a firmware_version call.
  db.exec(insert_meters(400, [](int i) { return i < 40 ? "e2" : "e1"; }) +
          "; INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'daily', true),"
          " ('FirmwareLevelSyncer', 'daily', true)");
  struct Case {
    std::string engine_threads;
    std::string in_flight;
    std::vector<std::string> esco;
    std::size_t meters;
    int delay_ms;  // long enough for the meters to pile up even in a sanitizer build
    int at_least;  // the peak the run must reach
  };
  // With limit 7 on B's 40 meters, both 0 and 1 engine threads must reach at least 5 calls at
  // once. One thread with limit 400 must reach 100 over all 400 meters, and three threads with
  // limit 150 must reach 60. Larger cases get longer delays so enough calls are open together.
  const Case cases[] = {{"0", "7", {"--esco", "B"}, 40, 300, 5},
                        {"1", "7", {"--esco", "B"}, 40, 300, 5},
                        {"1", "400", {}, 400, 2000, 100},
                        {"3", "150", {}, 400, 1000, 60}};
  for (const auto& c : cases) {
    // A new simulator for each case gives each case its own call lists and peak.
    mt::MediatorSim sim(json::object(), c.delay_ms);
    std::vector<std::string> args = {"--freq", "daily"};
    args.insert(args.end(), c.esco.begin(), c.esco.end());
    auto r = fleet_sync(db, sim, args, {{"ENGINE_THREADS", c.engine_threads}, {"MAX_PARALLEL_JOBS", c.in_flight}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string where = "ENGINE_THREADS=" + c.engine_threads + " MAX_PARALLEL_JOBS=" + c.in_flight;
    EXPECT_EQ(sim.calls("hardware").size(), c.meters) << where;
    EXPECT_EQ(sim.calls("firmware_version").size(), c.meters) << where;
    // MAX_PARALLEL_JOBS bounds the peak from above, and at_least bounds it from below.
    EXPECT_LE(sim.peak_concurrency(), std::stoi(c.in_flight)) << where;
    EXPECT_GE(sim.peak_concurrency(), c.at_least) << where;
    // No meter may fail, whatever the engine configuration.
    EXPECT_FALSE(has(r.err, "failure occur")) << where << "\n" << r.err;
  }
}

TEST(FleetSync, UnsetPoolSizeRunsAtMostFifteenAtOnce) {
  mt::TestDatabase db;
  db.exec("INSERT INTO escos (id, code) VALUES ('e1', 'A')");
  // 24 meters in one ESCO, synced at the '12hourly' frequency.
  db.exec(insert_meters(24, [](int) { return "e1"; }) +
          "; INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', '12hourly', true)");
  // With a 400 ms delay, more than 3 calls overlap, which shows pooling happens. The upper bound
  // of 15 is the default limit when MAX_PARALLEL_JOBS is unset.
  mt::MediatorSim sim(json::object(), 400);
  auto r = fleet_sync(db, sim, {"--freq", "12hourly", "--esco", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.calls("hardware").size(), 24u);
  EXPECT_LE(sim.peak_concurrency(), 15);
  EXPECT_GT(sim.peak_concurrency(), 3);
}

// "P3, X9" is accepted with a space after the comma. Meters whose hardware starts with P3 or X9
// (S2 and S1) get three-phase reads, and P1.ax (S3) gets element reads.
TEST(FleetSync, ThreePhaseFamiliesComeFromTheEnvironment) {
  mt::TestDatabase db;
  db.exec(
      "INSERT INTO escos (id, code) VALUES ('e1', 'A');"
      "INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware) VALUES "
      "('m1', 'S1', 'e1', 'active', '10.0.0.1', 'X9.ax'), ('m2', 'S2', 'e1', 'active', '10.0.0.2', 'P3.ax'),"
      "('m3', 'S3', 'e1', 'active', '10.0.0.3', 'P1.ax');"
      "INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('EnergyTotalsSyncer', 'daily', true)");
  mt::MediatorSim sim;
  auto r = fleet_sync(db, sim, {"--freq", "daily", "--esco", "A"}, {{"THREE_PHASE_FAMILIES", "P3, X9"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> three;
  for (const auto& c : sim.calls("three_phase_read")) three.push_back(c["serial"]);
  std::sort(three.begin(), three.end());
  EXPECT_EQ(three, (std::vector<std::string>{"S1", "S2"}));
  ASSERT_EQ(sim.calls("read_element_a").size(), 1u);
  EXPECT_EQ(sim.calls("read_element_a")[0]["serial"], "S3");
  // Two readings (import_a, export_a) each for the two three-phase meters, plus four for the
  // single-phase meter.
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM meter_readings")[0]["n"], 2 + 2 + 4);
}
