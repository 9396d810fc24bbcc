// clock_drift_repair as a process against the test database, mediator_sim,
// the loopback platform fake and a loopback name server.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "support/dns_server.hpp"
#include "support/fake_machines.hpp"
#include "support/mediator_sim.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/tcp_proxy.hpp"

namespace mt = meterops::testing;
using nlohmann::json;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ESCO "ACME" (e1) and another ESCO whose code differs only in letter case.
const char* kFleet = R"SQL(
INSERT INTO escos (id, code) VALUES ('e1', 'ACME'), ('e2', 'acme');
INSERT INTO meter_registry (id, serial, esco, mode) VALUES
  ('m1', 'S1', 'e1', 'active'), ('m2', 'S2', 'e1', 'active'), ('m3', 'S3', 'e1', 'active'),
  ('m4', 'S4', 'e1', 'inactive'), ('m5', 'S5', 'e2', 'active'), ('m6', 'S6', 'e1', 'active'),
  ('m7', 'S7', 'e1', 'active');
INSERT INTO meter_shadows (id, clock_time_diff_seconds) VALUES
  ('m1', 45), ('m2', 20), ('m3', 300), ('m4', 99), ('m5', 50), ('m6', 21), ('m7', 20.5);
)SQL";

// Test rig shared by the integration tests. It holds a database seeded with kFleet, a fake
// platform with mediator containers for four meters, a mediator simulator and a name server. Each
// test builds its own Rig, or reuses one across cases when no case is expected to change the
// stored shadows.
struct Rig {
  mt::TestDatabase db;
  mt::FakeMachines fly;
  mt::MediatorSim sim;
  mt::DnsServer dns{{"mediators-acme.fly.test,127.0.0.1"}};
  // meters maps a serial to its simulated behaviour, such as delay_ms or a fail status. Serials
  // not named in it use the simulator's default behaviour.
  explicit Rig(json meters) : sim(meters) {
    db.exec(kFleet);
    // Only m1, m3, m5 and m7 get a container. m6 (active, drift 21) has none, which is where every
    // "No mediator container exists for meter S6" expectation comes from.
    for (const char* m : {"1", "3", "5", "7"})
      fly.add_mediator(std::string("id") + m, std::string("S") + m, std::string("m") + m);
  }
  // Runs the binary with a full environment. A std::nullopt value stands for an unset variable, so
  // a test that sets SUPABASE_ANON_KEY to nullopt gets the "not set" error. The defaults unset
  // LOG_LEVEL, MAX_PARALLEL_JOBS, DRIFT_THRESHOLD_SECONDS and ENV, so a test sees the program's
  // own defaults unless it passes an entry.
  mt::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    mt::ProcessOptions o;
    o.env = {{"SUPABASE_URL", db.url()},
             {"SUPABASE_ANON_KEY", "anon-key-secret"},
             {"FLOWS_ROLE_KEY", "role-key-secret"},
             {"FLY_API_TOKEN", "fly-token-secret"},
             {"FLY_API_HOSTNAME", fly.url()},
             {"MEDIATOR_APP", "mediators-acme"},
             {"MEDIATOR_USE_PRIVATE_ADDRESS", "false"},
             {"FLY_PUBLIC_DOMAIN", ".fly.test"},
             {"PUBLIC_DNS_SERVER", dns.server()},
             {"MEDIATOR_PORT", std::to_string(sim.port())},
             {"MEDIATOR_DEADLINE_SECONDS", "1"},
             {"LOG_FORMAT", "json"},
             {"LOG_LEVEL", std::nullopt},
             {"MAX_PARALLEL_JOBS", std::nullopt},
             {"DRIFT_THRESHOLD_SECONDS", std::nullopt},
             {"ENV", std::nullopt}};
    // Assignment replaces a default with the same key, so a caller's entry, including nullopt,
    // always wins over the list above.
    for (auto& [k, v] : env) o.env[k] = v;
    o.timeout = std::chrono::seconds(60);
    auto res = mt::run_process(mt::bin_path("clock_drift_repair"), args, o);
    // Checked on every run, including runs that fail at settings: no secret value may appear on
    // stdout or stderr.
    for (const char* secret : {"anon-key-secret", "role-key-secret", "fly-token-secret"}) {
      EXPECT_FALSE(has(res.err, secret) || has(res.out, secret)) << secret;
    }
    return res;
  }
  // Rows are ordered by id, so index 0 is always m1 and dump() gives a fixed string. synced is
  // true only once clock_time_diff_synced_at has been set.
  nlohmann::ordered_json shadows() {
    return db.query(
        "SELECT id, clock_time_diff_seconds AS d, clock_time_diff_synced_at IS NOT NULL AS synced "
        "FROM meter_shadows ORDER BY id");
  }
};

}  // namespace

TEST(ClockDriftRepair, RepairsOnlyDriftedMetersOfTheEsco) {
  // S3 answers after 1500 ms, past the 1 s MEDIATOR_DEADLINE_SECONDS, so it ends as a deadline. S7
  // answers with status UNAVAILABLE.
  Rig r(json{{"S3", {{"delay_ms", 1500}}}, {"S7", {{"fail", {{"status", "UNAVAILABLE"}}}}}});
  // The start time is read from the database clock so the freshness check below compares times
  // from one clock.
  auto before = r.db.query("SELECT now() AS t")[0]["t"];
  auto res = r.run({"--esco", "ACME"});
  ASSERT_EQ(res.status, 0) << res.err;
  // m1 (45) repaired; m2 (exactly 20) not selected; m3 times out; m6 has no
  // container; m7 (20.5) fails at the mediator; m4 inactive; m5 another ESCO's.
  auto post = mt::log_events(res.err, "Post-filtered by esco ACME");
  ASSERT_EQ(post.size(), 1u);
  // original_count and filtered_count are both 4, so the ESCO post-filter removed none of the
  // selected meters.
  EXPECT_EQ(post[0]["original_count"], 4);
  EXPECT_EQ(post[0]["filtered_count"], 4);
  auto found = mt::log_events(res.err, "Found 4 meters with clock drift > 20s");
  ASSERT_EQ(found.size(), 1u);
  std::set<std::string> serials;
  for (const auto& d : found[0]["drifted_meters"]) {
    // Each drifted entry has exactly these three keys and nothing more.
    EXPECT_EQ(d.size(), 3u);  // id, serial, clock_time_diff_seconds
    serials.insert(d["serial"].get<std::string>());
  }
  EXPECT_EQ(serials, (std::set<std::string>{"S1", "S3", "S6", "S7"}));
  EXPECT_EQ(mt::log_events(res.err, "No mediator container exists for meter S6").size(), 1u);

  auto deadline = mt::log_events(res.err, "Deadline exceeded updating clock");
  ASSERT_EQ(deadline.size(), 1u);
  EXPECT_EQ(deadline[0]["serial"], "S3");
  EXPECT_EQ(deadline[0]["mediator_address"], "127.0.0.1:" + std::to_string(r.sim.port()));  // the unit's fields
  // The deadline event carries the unit's serial and address but no exception field, unlike the
  // mediator error below, whose exception is an array.
  EXPECT_FALSE(deadline[0].contains("exception"));                                          // the error text only
  auto mediator = mt::log_events(res.err, "Mediator client error updating clock");
  ASSERT_EQ(mediator.size(), 1u);
  EXPECT_EQ(mediator[0]["serial"], "S7");
  EXPECT_TRUE(mediator[0]["exception"].is_array());

  auto updating = mt::log_events(res.err, "Updating clock");
  // Three updates are attempted, one each for S1, S3 and S7, the selected meters that have a
  // container. S6 is stopped before any update.
  ASSERT_EQ(updating.size(), 3u);
  for (const auto& u : updating) {
    EXPECT_EQ(u["mediator_address"], "127.0.0.1:" + std::to_string(r.sim.port()));
    EXPECT_EQ(u["esco"], "ACME");
  }
  EXPECT_EQ(mt::log_events(res.err, "Clock update successful").size(), 1u);
  EXPECT_EQ(mt::log_events(res.err, "Finished clock update job. Success: 1/4").size(), 1u);

  // Only m1 is reset, to 0 and synced. m7 keeps its fractional 20.5, and every meter that was
  // skipped or failed is left untouched.
  EXPECT_EQ(r.shadows().dump(),
            R"([{"id":"m1","d":0,"synced":true},{"id":"m2","d":20,"synced":false},{"id":"m3","d":300,"synced":false},)"
            R"({"id":"m4","d":99,"synced":false},{"id":"m5","d":50,"synced":false},{"id":"m6","d":21,"synced":false},)"
            R"({"id":"m7","d":20.5,"synced":false}])");
  // The repair time is now, in UTC.
  auto synced = r.db.query("SELECT clock_time_diff_synced_at BETWEEN '" + before.get<std::string>() +
                           "'::timestamptz AND now() AS fresh FROM meter_shadows WHERE id = 'm1'");
  EXPECT_EQ(synced[0]["fresh"], true);
  // S1 and S7 must be among the recorded writes, while S6 (no container) and S5 (other ESCO) must
  // be absent. S3 is not checked either way.
  auto writes = r.sim.calls("clock_time_write");
  std::set<std::string> written;
  for (const auto& w : writes) written.insert(w["serial"].get<std::string>());
  // The timed-out call to S3 may still be running in the simulator.
  EXPECT_TRUE(written.count("S1") && written.count("S7") && !written.count("S6") && !written.count("S5"));
}

// ESCO codes match case-sensitively and literally. "acme" selects only e2's m5 (drift 50), and
// "AC%" matches nothing, so % is not a wildcard.
TEST(ClockDriftRepair, EscoCodeMatchesExactly) {
  Rig r(json::object());
  auto lower = r.run({"--esco", "acme"});
  ASSERT_EQ(lower.status, 0) << lower.err;
  EXPECT_EQ(mt::log_events(lower.err, "Found 1 meters with clock drift > 20s").size(), 1u);  // m5 only
  EXPECT_EQ(mt::log_events(lower.err, "Finished clock update job. Success: 1/1").size(), 1u);
  auto none = r.run({"--esco", "AC%"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(mt::log_events(none.err, "Found 0 meters with clock drift > 20s").size(), 1u);
}

// A threshold of 1000 is above the largest drift (300), so nothing is selected and the platform is
// never asked for machines.
TEST(ClockDriftRepair, NothingToRepair) {
  Rig r(json::object());
  auto res = r.run({}, {{"DRIFT_THRESHOLD_SECONDS", "1000"}});
  ASSERT_EQ(res.status, 0) << res.err;
  auto found = mt::log_events(res.err, "Found 0 meters with clock drift > 1000s");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["drifted_meters"], json::array());
  EXPECT_EQ(mt::log_events(res.err, "No meters to update.").size(), 1u);
  EXPECT_TRUE(r.fly.requests().empty());  // no orchestrator call
}

// With no --esco the whole active fleet above 20 s is selected: m1, m3, m5, m6 and m7. Four
// succeed because m6 has no container. Each call is delayed by 200 ms so that calls overlap, and
// the peak must stay within the pool size of 2.
TEST(ClockDriftRepair, WholeFleetInAPoolOfTheGivenSize) {
  Rig r(json{{"S1", {{"delay_ms", 200}}},
             {"S3", {{"delay_ms", 200}}},
             {"S5", {{"delay_ms", 200}}},
             {"S7", {{"delay_ms", 200}}}});
  auto res = r.run({}, {{"MAX_PARALLEL_JOBS", "2"}});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(mt::log_events(res.err, "Found 5 meters with clock drift > 20s").size(), 1u);  // m1, m3, m5, m6, m7
  EXPECT_EQ(mt::log_events(res.err, "Finished clock update job. Success: 4/5").size(), 1u);
  EXPECT_LE(r.sim.peak_concurrency(), 2);
  EXPECT_EQ(r.sim.calls("clock_time_write").size(), 4u);
}

// Each case breaks one setting and expects its exit status and a fragment of the error. An empty
// SUPABASE_URL counts the same as an unset one. A database URL on a free port makes the first
// query fail with status 1.
TEST(ClockDriftRepair, SettingsAndFailures) {
  Rig r(json::object());
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{{"SUPABASE_URL", ""}}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {{{"SUPABASE_ANON_KEY", std::nullopt}}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {{{"FLOWS_ROLE_KEY", std::nullopt}}, 3, "Environment variable FLOWS_ROLE_KEY not set."},
      {{{"DRIFT_THRESHOLD_SECONDS", "abc"}}, 1, "DRIFT_THRESHOLD_SECONDS"},
      {{{"MAX_PARALLEL_JOBS", "2.5"}}, 1, "MAX_PARALLEL_JOBS"},
      {{{"FLY_API_TOKEN", std::nullopt}}, 1, "FLY_API_TOKEN"},
      {{{"SUPABASE_URL", "postgresql://postgres@127.0.0.1:" + std::to_string(mt::free_port()) + "/x"}},
       1,
       "Failed to query meter_shadows"},
  };
  // One Rig serves every case. None of them may write, which the checks after the loop confirm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto res = r.run({}, c.env);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_TRUE(has(res.err, c.says)) << res.err;
  }
  EXPECT_TRUE(r.sim.calls("clock_time_write").empty());
  // Row 0 is m1, still at its seeded 45.
  EXPECT_EQ(r.shadows()[0]["d"], 45.0);
}

// The extra machine is labelled for m3 but its configuration has no services. The lookup for m3
// then raises LookupError, the run ends with status 1 and no "Finished" summary, and the other
// meters' workers still complete.
TEST(ClockDriftRepair, OrchestratorErrorEndsTheRun) {
  Rig r(json::object());
  // A mediator machine labelled for m3 whose configuration has no services.
  r.fly.add_machine({{"id", "bad"},
                     {"name", "mediator-S3b"},
                     {"state", "started"},
                     {"config", {{"image", "i"}, {"metadata", {{"meter_id", "m3"}}}}}});
  auto res = r.run({"--esco", "ACME"});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(has(res.err, "LookupError")) << res.err;
  EXPECT_TRUE(mt::log_events(res.err, "Finished clock update job. Success: 3/4").empty());
  EXPECT_TRUE(mt::json_log_lines(res.err).size() > 0);
  // The other workers still ran to the end.
  EXPECT_EQ(mt::log_events(res.err, "Clock update successful").size(), 2u);  // m1, m7
}

namespace {

// The last success time of the run's metrics textfile; none without one.
std::optional<double> last_success(const std::string& textfile) {
  std::istringstream in(mt::read_file(textfile));
  for (std::string line; std::getline(in, line);) {
    // Matches the first line that starts with the metric name followed by its label brace. The
    // value is the text after the last space.
    if (line.rfind("meterops_run_last_success_timestamp_seconds{", 0) == 0) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  // No such line means the textfile records no successful run.
  return std::nullopt;
}

}  // namespace

// A platform that cannot list (no answer in time, nobody listening, an
// answer that is not a list) leaves every meter without an answer: each
// lookup fails as the platform unreachable, the run ends 1 naming the
// platform, and the last success stays. One failed list serves the whole
// pool (one time-out, not one per meter). An error answer of the platform is
// an empty list: every meter has no container, the run ends 0.
TEST(ClockDriftRepair, PlatformThatCannotListIsAnOutage) {
  Rig r(json::object());
  struct Case {
    const char* name;
    std::function<std::string(mt::FakeMachines&)> platform;  // FLY_API_HOSTNAME, after setting up the fault
    // Whether the case must end as a platform outage (status 1) or as a run of meters without
    // containers (status 0).
    bool outage;
  };
  // Declared outside the cases so the time-out case can create the proxy. The loop then checks it
  // and resets it before the next case.
  std::optional<mt::TcpProxy> hung;
  const Case cases[] = {
      {"time-out",
       [&](mt::FakeMachines& fly) {
         // The proxy is built on the fake platform's port, taken from the text after the last
         // colon of its URL. Once frozen, the one list request waits until FLY_API_TIMEOUT_SECONDS
         // (1) runs out.
         hung.emplace(std::stoi(fly.url().substr(fly.url().rfind(':') + 1)));
         hung->freeze();
         return "http://127.0.0.1:" + std::to_string(hung->port());
       },
       true},
      {"closed port", [](mt::FakeMachines&) { return "http://127.0.0.1:" + std::to_string(mt::free_port()); }, true},
      {"not a list",
       [](mt::FakeMachines& fly) {
         // The answer has status 200, but its body is an object holding machines, not a list.
         fly.fail_next("list", 100, 200, R"({"machines":[]})");
         return fly.url();
       },
       true},
      {"not JSON",
       [](mt::FakeMachines& fly) {
         fly.fail_next("list", 100, 200, "<html>maintenance</html>");
         return fly.url();
       },
       true},
      {"error answer",
       [](mt::FakeMachines& fly) {
         // A 503 answer is treated as an empty list, so all five meters end with no container
         // instead of an outage.
         fly.fail_next("list", 100, 503, R"({"error":"unavailable"})");
         return fly.url();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mt::TempDir dir;
    std::string textfile = dir.file("clock.prom");
    // An earlier run that succeeded (nothing above its threshold).
    auto earlier = r.run({}, {{"DRIFT_THRESHOLD_SECONDS", "1000"}, {"METRICS_TEXTFILE", textfile}});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    auto before = last_success(textfile);
    ASSERT_TRUE(before && *before > 0) << mt::read_file(textfile);

    // A fresh fake platform per case, so the faults and request counts of one case cannot carry
    // into the next.
    mt::FakeMachines fly;
    for (const char* m : {"1", "3", "5", "7"}) {
      fly.add_mediator(std::string("id") + m, std::string("S") + m, std::string("m") + m);
    }
    hung.reset();
    std::string platform = c.platform(fly);
    // Three workers share five meters. The checks below require one list request and one warning,
    // not one per meter or per worker.
    auto res = r.run({}, {{"FLY_API_HOSTNAME", platform},
                          {"FLY_API_TIMEOUT_SECONDS", "1"},
                          {"MAX_PARALLEL_JOBS", "3"},
                          {"METRICS_TEXTFILE", textfile}});
    EXPECT_EQ(res.status, c.outage ? 1 : 0) << res.err;
    EXPECT_EQ(mt::log_events(res.err, "Found 5 meters with clock drift > 20s").size(), 1u);
    int warned = 0;
    for (const auto& l : mt::json_log_lines(res.err)) {
      // Counts warning-level events whose text starts with "failed to get machines "; exactly one
      // is allowed per run.
      warned += l.value("event", "").rfind("failed to get machines ", 0) == 0 && l.value("level", "") == "warning";
    }
    EXPECT_EQ(warned, 1) << res.err;
    if (hung) {
      EXPECT_EQ(hung->accepted(), 1u);
    }
    if (platform == fly.url()) {
      int lists = 0;
      for (const auto& q : fly.requests()) lists += q.method == "GET";
      EXPECT_EQ(lists, 1);
    }
    auto summary = mt::log_events(res.err, "run summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["items"], 5);
    EXPECT_EQ(summary[0]["failed"], 5);
    EXPECT_EQ(summary[0]["exit_status"], c.outage ? 1 : 0);
    EXPECT_TRUE(r.sim.calls("clock_time_write").empty());
    // Totals the no-container lines over the five selected serials. There must be none in an
    // outage and one per meter otherwise.
    std::size_t no_container = 0;
    for (const char* serial : {"S1", "S3", "S5", "S6", "S7"}) {
      no_container += mt::log_events(res.err, std::string("No mediator container exists for meter ") + serial).size();
    }
    auto outage_line = mt::log_events(res.err, "Outage: all 5 units could not reach the platform");
    auto finished = mt::log_events(res.err, "Finished clock update job. Success: 0/5");
    // An outage names the platform, logs an error-level outage line, omits the "Finished" line and
    // leaves the recorded last success unchanged.
    if (c.outage) {
      EXPECT_EQ(summary[0]["unreachable"], "platform") << res.err;
      ASSERT_EQ(outage_line.size(), 1u) << res.err;
      EXPECT_EQ(outage_line[0]["level"], "error");
      EXPECT_EQ(no_container, 0u) << res.err;
      EXPECT_TRUE(finished.empty()) << res.err;
      EXPECT_EQ(last_success(textfile), before);
    } else {
      EXPECT_FALSE(summary[0].contains("unreachable")) << res.err;
      EXPECT_TRUE(outage_line.empty()) << res.err;
      EXPECT_EQ(no_container, 5u) << res.err;
      EXPECT_EQ(finished.size(), 1u) << res.err;
      EXPECT_GT(last_success(textfile), before);
    }
  }
}

// Meters that could not reach their mediator beside one that failed on its
// own (no container for m6) are no outage: the run ends 0. The same run with
// a container for m6 too is one.
TEST(ClockDriftRepair, SomeMetersUnreachableIsNoOutage) {
  for (bool m6_has_container : {false, true}) {
    SCOPED_TRACE(m6_has_container ? "every meter has a container" : "m6 has none");
    // A fresh Rig per variant, because adding m6's container changes the platform for the rest of
    // the run.
    Rig r(json::object());
    if (m6_has_container) r.fly.add_mediator("id6", "S6", "m6");
    // Nothing listens on the mediator port, so every meter with a container fails to reach its
    // mediator, giving up after 0.2 s.
    auto res = r.run({}, {{"MEDIATOR_PORT", std::to_string(mt::free_port())}, {"MEDIATOR_DEADLINE_SECONDS", "0.2"}});
    auto summary = mt::log_events(res.err, "run summary");
    ASSERT_EQ(summary.size(), 1u) << res.err;
    EXPECT_EQ(summary[0]["failed"], 5) << res.err;
    EXPECT_EQ(mt::log_events(res.err, "No mediator container exists for meter S6").size(), m6_has_container ? 0u : 1u)
        << res.err;
    auto outage_line = mt::log_events(res.err, "Outage: all 5 units could not reach the mediator");
    // When all five are unreachable the run is an outage ending with status 1. With m6 failing on
    // its own instead, four of five are unreachable and the run ends with status 0.
    if (m6_has_container) {
      EXPECT_EQ(res.status, 1) << res.err;
      EXPECT_EQ(summary[0]["unreachable"], "mediator");
      EXPECT_EQ(outage_line.size(), 1u) << res.err;
    } else {
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_FALSE(summary[0].contains("unreachable")) << res.err;
      EXPECT_TRUE(outage_line.empty()) << res.err;
    }
    // Judged after the last unit: the "Finished" line is written either way.
    EXPECT_EQ(mt::log_events(res.err, "Finished clock update job. Success: 0/5").size(), 1u) << res.err;
    EXPECT_EQ(r.shadows()[0]["d"], 45.0);
  }
}

// Zero, negative, non-numeric and fractional values are rejected with status 1 before any platform
// request. Note that "1.5" fails here, while MEDIATOR_DEADLINE_SECONDS accepts 0.2.
TEST(ClockDriftRepair, PlatformTimeOutIsASettingCheckedAtStart) {
  Rig r(json::object());
  for (const char* bad : {"0", "-1", "soon", "1.5"}) {
    SCOPED_TRACE(bad);
    auto res = r.run({}, {{"FLY_API_TIMEOUT_SECONDS", bad}});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_TRUE(has(res.err, "FLY_API_TIMEOUT_SECONDS")) << res.err;
    EXPECT_TRUE(r.fly.requests().empty());
  }
}
