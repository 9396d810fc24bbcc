// token_dispatch_batch and its reconcile run against PostgreSQL and
// mediator_sim: how a run counts its top-ups across both passes, a topups
// table with only the columns the programs are given, a mediator without
// the token status check, and a push that reaches its meter after the run
// gave up on it (the simulator's journal says what reached the meter).
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <set>

#include "fleet_ops_fixture.hpp"

namespace {

const char* kProgram = "token_dispatch_batch";

Env json_env(Fixture& f, const Env& more = {}) {
  Env env = f.env();
  env["LOG_FORMAT"] = "json";
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

std::string status_of(Fixture& f, const std::string& id) {
  return f.db.query("SELECT status FROM homeportal.topups WHERE id = '" + id + "'")[0]["status"];
}

int push_calls(const mt::MediatorSim& sim, const std::string& token) {
  int n = 0;
  for (const auto& c : sim.calls("token_push")) n += c.value("token", "") == token;
  return n;
}

std::vector<std::string> finished_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& e : events_starting(err, "Finished token push job. Success: ")) out.push_back(e["event"]);
  return out;
}

}  // namespace

// Items are distinct top-ups: the retry pass takes a first-pass failure
// again, and the run counts it once, with its last outcome. The job's own
// lines keep counting each pass.
TEST(TokenRunItems, RetriedTopupCountsOnceWithItsLastOutcome) {
  struct Case {
    const char* what;
    json fleet;
    std::vector<std::string> finished;  // per pass
    const char* t4_after;
    int items, succeeded, failed;
  };
  const std::string pass = "Finished token push job. Success: ";
  const std::vector<Case> cases = {
      // Pending t1 (S1) and t4 (S2), then the failed ones: t5 (S5), and t4
      // again when the first pass failed it.
      {"every push taken", json::object(), {pass + "2/2", pass + "1/1"}, "token_pushed", 3, 3, 0},
      {"refused in both passes",
       json{{"S2", {{"fail", {{"operation", "token_push"}, {"status", "FAILED_PRECONDITION"}}}}}},
       {pass + "1/2", pass + "1/2"},
       "failed_token_push",
       3,
       2,
       1},
      {"refused once, pushed by the retry pass",
       json{{"S2", {{"fail", {{"operation", "token_push"}, {"status", "FAILED_PRECONDITION"}, {"times", 1}}}}}},
       {pass + "1/2", pass + "2/2"},
       "token_pushed",
       3,
       3,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.fleet);
    mt::TempDir dir;
    auto r = run(kProgram, {}, json_env(f, {{"METRICS_TEXTFILE", dir.file("m.prom")}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(finished_lines(r.err), c.finished) << r.err;
    EXPECT_EQ(status_of(f, "t4"), c.t4_after);
    json s = last_summary(r.err);
    ASSERT_TRUE(s.is_object()) << r.err;
    EXPECT_EQ(s["items"], c.items) << s;
    EXPECT_EQ(s["succeeded"], c.succeeded) << s;
    EXPECT_EQ(s["failed"], c.failed) << s;
    EXPECT_EQ(s["skipped"], 0) << s;
    std::string metrics = mt::read_file(dir.file("m.prom"));
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"succeeded\""), c.succeeded) << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"failed\""), c.failed) << metrics;
  }
}

// The programs need no column of topups beyond those they are given:
// without created_at, a run lists the top-ups awaiting a check with the age
// of their claims, the reconcile run settles them, and the next run pushes
// what the meters never got.
TEST(TokenReconcile, TopupsWithoutCreatedAtRunDispatchAndReconcile) {
  Fixture f;
  f.db.exec("ALTER TABLE homeportal.topups DROP COLUMN created_at");
  f.db.exec("UPDATE homeportal.topups SET status = 'unconfirmed_token_push', notes = 'UNAVAILABLE: gone; ' || " +
            claim_mark_sql("2 hours") + " WHERE id = 't1'");
  f.db.exec("UPDATE homeportal.topups SET status = 'pushing_token', notes = " + claim_mark_sql("3 hours") +
            " WHERE id = 't4'");

  auto first = run(kProgram, {}, json_env(f));
  ASSERT_EQ(first.status, 0) << first.err;
  auto warnings = events_starting(first.err, "Topups awaiting a check before any new push: 2 ['t1', 't4']");
  ASSERT_EQ(warnings.size(), 1u) << first.err;
  std::map<std::string, int> age;
  for (const auto& t : warnings[0]["topups"]) age[t["id"]] = t["age_seconds"];
  EXPECT_GE(age["t1"], 7200);
  EXPECT_LT(age["t1"], 7200 + 300);
  EXPECT_GE(age["t4"], 10800);
  EXPECT_LT(age["t4"], 10800 + 300);
  EXPECT_EQ(status_of(f, "t5"), "token_pushed");

  auto rec = run(kProgram, {"--reconcile"}, json_env(f));
  ASSERT_EQ(rec.status, 0) << rec.err;
  for (const char* id : {"t1", "t4"}) EXPECT_EQ(status_of(f, id), "failed_token_push") << id << rec.err;

  auto next = run(kProgram, {}, json_env(f));
  ASSERT_EQ(next.status, 0) << next.err;
  for (const char* id : {"t1", "t4"}) EXPECT_EQ(status_of(f, id), "token_pushed") << id << next.err;
  for (const char* token : {"1111", "2222", "5555"}) EXPECT_EQ(f.sim.deliveries(token), 1) << token;
}

// A mediator without TokenStatus cannot settle anything: the reconcile run
// says so once and ends 1, so the run is not taken for a success; a check
// that fails for a meter is that top-up's failure, and the run goes on.
// Either way every top-up stays as it was.
TEST(TokenReconcile, MediatorWithoutTheTokenStatusCheckEndsTheRun) {
  struct Case {
    const char* code;
    int status;
    std::size_t missing_lines;  // "The mediator does not offer ..."
    std::size_t failed_checks;  // "Token status check failed", one per top-up
  };
  const std::vector<Case> cases = {{"UNIMPLEMENTED", 1, 1, 0}, {"UNAVAILABLE", 0, 0, 3}};
  const std::string missing = "The mediator does not offer the token status check (TokenStatus) the reconcile needs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    json fleet = json::object();
    for (const char* serial : {"S1", "S2", "S5"}) {
      fleet[serial] = {{"fail", {{"operation", "token_status"}, {"status", c.code}}}};
    }
    Fixture f(fleet);
    f.db.exec("UPDATE homeportal.topups SET status = 'unconfirmed_token_push', notes = 'UNAVAILABLE: gone; ' || " +
              claim_mark_sql("2 hours") + " WHERE id IN ('t1', 't4', 't5')");
    auto before = f.db.query("SELECT id, status, notes, used_at FROM homeportal.topups ORDER BY id");
    mt::TempDir dir;
    auto r = run(kProgram, {"--reconcile"}, json_env(f, {{"METRICS_TEXTFILE", dir.file("m.prom")}}));
    ASSERT_EQ(r.status, c.status) << r.err;
    auto lines = events_starting(r.err, missing);
    ASSERT_EQ(lines.size(), c.missing_lines) << r.err;
    for (const auto& l : lines) {
      EXPECT_EQ(l["level"], "error");
      EXPECT_EQ(l["code"], "UNIMPLEMENTED");
    }
    EXPECT_EQ(events_starting(r.err, "Token status check failed").size(), c.failed_checks) << r.err;
    EXPECT_EQ(f.db.query("SELECT id, status, notes, used_at FROM homeportal.topups ORDER BY id"), before);
    EXPECT_TRUE(f.sim.calls("token_push").empty());

    json s = last_summary(r.err);
    ASSERT_TRUE(s.is_object()) << r.err;
    EXPECT_EQ(s["program"], "token_dispatch_batch_reconcile");
    EXPECT_EQ(s["exit_status"], c.status);
    EXPECT_EQ(s["items"], 3);
    EXPECT_EQ(s["failed"], 3);
    if (c.status == 0) {
      EXPECT_FALSE(s.contains("error")) << s;
    } else {
      EXPECT_TRUE(has(s.value("error", ""), "does not offer the token status check")) << s;
    }
    // Only a run that ended 0 moves the time of the last success.
    std::string metrics = mt::read_file(dir.file("m.prom"));
    auto last_success = metric_sample(metrics, "meterops_run_last_success_timestamp_seconds");
    ASSERT_TRUE(last_success) << metrics;
    EXPECT_EQ(*last_success > 0, c.status == 0) << metrics;
  }
}

// A push whose call timed out reaches the meter later. The reconcile run
// right after leaves it unconfirmed (the meter's "not accepted" would be
// premature), the next run does not push it, and once no push can still
// arrive the reconcile run finds the token on the meter: one delivery.
TEST(TokenReconcile, LateDeliveryIsLeftUntilNoPushCanArrive) {
  // The meter takes t1's token 3 s into the call; the caller gives up after 1 s.
  Fixture f(json{
      {"S1",
       {{"deliver_late",
         {{"operation", "token_push"}, {"status", "DEADLINE_EXCEEDED"}, {"answer_ms", 2000}, {"deliver_ms", 3000}}}}}});
  Env env = json_env(f, {{"MEDIATOR_DEADLINE_SECONDS", "1"}, {"TOKEN_CLAIM_STALE_SECONDS", "0"}});
  auto r = run(kProgram, {}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto t1 = f.db.query("SELECT status, notes FROM homeportal.topups WHERE id = 't1'")[0];
  ASSERT_EQ(t1["status"], "unconfirmed_token_push") << t1;
  // The unknown outcome keeps the claim's time after the failure.
  std::string notes = t1["notes"];
  EXPECT_EQ(notes.rfind("DEADLINE_EXCEEDED: ", 0), 0u) << notes;
  EXPECT_TRUE(has(notes, "; claimed at ")) << notes;

  auto rec = run(kProgram, {"--reconcile"}, env);
  ASSERT_EQ(rec.status, 0) << rec.err;
  auto left = events_starting(rec.err, "1 topups claimed less than 301 seconds ago are left as they are");
  ASSERT_EQ(left.size(), 1u) << rec.err;
  EXPECT_EQ(left[0]["topups"], json::array({"t1"}));
  EXPECT_EQ(status_of(f, "t1"), "unconfirmed_token_push");
  EXPECT_TRUE(f.sim.calls("token_status").empty());

  auto next = run(kProgram, {}, env);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(status_of(f, "t1"), "unconfirmed_token_push");
  ASSERT_TRUE(wait_until([&] { return f.sim.deliveries("1111") == 1; })) << f.sim.log();

  // Past the push's deadline and the margin: the meter's word settles it.
  age_claims(f.db, "302 seconds");
  auto settled = run(kProgram, {"--reconcile"}, env);
  ASSERT_EQ(settled.status, 0) << settled.err;
  auto row = f.db.query("SELECT status, notes, used_at IS NOT NULL AS used FROM homeportal.topups WHERE id = 't1'")[0];
  EXPECT_EQ(row["status"], "token_pushed") << row << settled.err;
  EXPECT_EQ(row["notes"], "confirmed by the meter");
  EXPECT_EQ(row["used"], true);
  auto last = run(kProgram, {}, env);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(push_calls(f.sim, "1111"), 1);
  EXPECT_EQ(f.sim.deliveries("1111"), 1);
}

// The list of top-ups awaiting a check is a record of the logger in either
// log format: one JSON record, or one console line with its logger and
// fields; nothing else reaches standard error.
TEST(TokenReconcile, AwaitingCheckWarningIsALoggerRecordInEveryFormat) {
  Fixture f;
  f.db.exec("UPDATE homeportal.topups SET status = 'pushing_token', notes = " + claim_mark_sql("2 hours") +
            " WHERE id = 't1'");
  const std::string event = "Topups awaiting a check before any new push: 1 ['t1']";
  for (const char* format : {"json", "console"}) {
    SCOPED_TRACE(format);
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--reconcile", "--dry-run"}}) {
      auto r = run(kProgram, args, json_env(f, {{"LOG_FORMAT", format}}));
      ASSERT_EQ(r.status, 0) << r.err;
      std::istringstream in(r.err);
      int warnings = 0;
      for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (std::string(format) == "json") {
          ASSERT_TRUE(j.is_object()) << "not a JSON record: " << line;
          if (j.value("event", "") != event) continue;
          ++warnings;
          EXPECT_EQ(j["level"], "warning");
          EXPECT_EQ(j["logger"], "jobs.token_dispatch_batch");
          EXPECT_EQ(j["topups"][0]["id"], "t1");
          EXPECT_EQ(j["topups"][0]["serial"], "S1");
        } else {
          EXPECT_TRUE(j.is_discarded()) << line;
          ASSERT_TRUE(has(line, " logger=")) << "not a console record: " << line;
          if (!has(line, event)) continue;
          ++warnings;
          EXPECT_TRUE(has(line, "[warning]")) << line;
          EXPECT_TRUE(has(line, " logger=jobs.token_dispatch_batch ")) << line;
          EXPECT_TRUE(has(line, " topups=[{")) << line;
        }
      }
      EXPECT_EQ(warnings, 1) << r.err;
    }
  }
}
