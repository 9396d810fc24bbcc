// token_dispatch_batch under the faults a production run meets: stopped by
// the scheduler (once, twice, as a container's PID 1), its log pipe gone,
// the mediator unreachable, killed or losing answers. Whatever happens, every
// claimed top-up ends recorded or waits for the reconcile run, and no token
// reaches its meter twice (the simulator's journal says what reached it).
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "fleet_ops_fixture.hpp"
#include "support/http_fault_proxy.hpp"
#include "support/tcp_proxy.hpp"

namespace {

const char* kProgram = "token_dispatch_batch";

// `n` more waiting top-ups x100... on `meter`, tokens tok-0...
void add_topups(Fixture& f, int n, const std::string& meter = "hm1") {
  std::string sql = "INSERT INTO homeportal.topups (id, meter, token, status) VALUES ";
  for (int i = 0; i < n; ++i) {
    sql += (i ? ", " : "") + std::string("('x") + std::to_string(100 + i) + "', '" + meter + "', 'tok-" +
           std::to_string(i) + "', 'wait_token_push')";
  }
  f.db.exec(sql);
}

int count_status(Fixture& f, const std::string& status) {
  return f.db.query("SELECT count(*)::int AS n FROM homeportal.topups WHERE status = '" + status + "'")[0]["n"];
}

std::string status_of(Fixture& f, const std::string& id) {
  return f.db.query("SELECT status FROM homeportal.topups WHERE id = '" + id + "'")[0]["status"];
}

// The fixture's settings with JSON logs, plus `more`, for a background run.
mt::ProcessOptions options(Fixture& f, const Env& more = {}) {
  mt::ProcessOptions o;
  o.env = {{"LOG_FORMAT", "json"}, {"MAX_PARALLEL_JOBS", std::nullopt}, {"LOG_LEVEL", std::nullopt}};
  for (auto& [k, v] : f.env()) o.env[k] = v;
  for (auto& [k, v] : more) o.env[k] = v;
  return o;
}

Env json_env(Fixture& f, const Env& more = {}) {
  Env env = f.env();
  env["LOG_FORMAT"] = "json";
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

// Tokens of the top-ups the simulator was asked to push, with their counts.
std::map<std::string, int> push_calls(const mt::MediatorSim& sim) {
  std::map<std::string, int> out;
  for (const auto& c : sim.calls("token_push")) out[c.value("token", "")]++;
  return out;
}

// What the database and the meters say together after a run: no top-up is
// left claimed, each recorded push is one delivery of its token, a top-up
// never claimed was never sent, and no token was sent twice. Returns the
// number of pushed top-ups.
int expect_every_claim_recorded(Fixture& f) {
  EXPECT_EQ(count_status(f, "pushing_token"), 0);
  auto calls = push_calls(f.sim);
  for (const auto& [token, n] : calls) EXPECT_EQ(n, 1) << token << " sent " << n << " times";
  int pushed = 0;
  for (const auto& row :
       f.db.query("SELECT id, token, status, notes, used_at IS NOT NULL AS used FROM homeportal.topups")) {
    std::string token = row["token"].is_string() ? row["token"].get<std::string>() : "";
    std::string status = row["status"];
    if (status == "token_pushed") {
      ++pushed;
      EXPECT_EQ(f.sim.deliveries(token), 1) << row;
      EXPECT_TRUE(row["used"].get<bool>()) << row;
    } else if (row["notes"].is_null()) {  // never claimed
      EXPECT_EQ(calls.count(token), 0u) << row;
    }
  }
  return pushed;
}

}  // namespace

// The first SIGTERM or SIGINT lets the pushes in progress end and record,
// starts no new one, and ends with the summary and the metrics.
TEST(TokenFaults, StopSignalFinishesThePushesInProgressAndReportsTheRest) {
  struct Case {
    int signal;
    const char* name;
    int status;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", 143}, Case{SIGINT, "SIGINT", 130}}) {
    SCOPED_TRACE(c.name);
    Fixture f(json::object(), 150);
    add_topups(f, 30);
    mt::TempDir dir;
    std::string textfile = dir.file("token_dispatch_batch.prom");
    mt::BackgroundProcess p(mt::bin_path(kProgram), {},
                            options(f, {{"MAX_PARALLEL_JOBS", "2"}, {"METRICS_TEXTFILE", textfile}}));
    ASSERT_TRUE(wait_until([&] { return count_status(f, "token_pushed") >= 2; })) << p.stderr_text();
    int status = p.stop(c.signal, std::chrono::seconds(30));
    std::string err = p.stderr_text();
    ASSERT_EQ(status, c.status) << err;

    auto stop = events_starting(err, "Stop requested; finishing ");
    ASSERT_EQ(stop.size(), 1u) << err;
    EXPECT_EQ(stop[0]["level"], "warning");
    EXPECT_EQ(stop[0]["signal"], c.name);
    int pushed = expect_every_claim_recorded(f);

    json s = last_summary(err);
    ASSERT_TRUE(s.is_object()) << "the last log line is not the run summary:\n" << err;
    EXPECT_EQ(s["interrupted"], true);
    EXPECT_EQ(s["exit_status"], c.status);
    EXPECT_EQ(s["succeeded"], pushed);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_GT(s["skipped"].get<int>(), 0) << s;
    EXPECT_EQ(s["items"].get<int>(), s["succeeded"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>()) << s;
    // The first pass: t1, t4 and the 30 new top-ups; the second never started.
    EXPECT_EQ(s["items"], 32);
    EXPECT_EQ(count_status(f, "unconfirmed_token_push"), 0);
    EXPECT_EQ(count_status(f, "failed_token_push"), 1);  // t5, left to the second pass

    std::string metrics = mt::read_file(textfile);
    EXPECT_EQ(metric_sample(metrics, "meterops_run_exit_status"), c.status) << metrics;
    // In the metrics, the units the stop left are not_started, not skipped.
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"not_started\""), s["skipped"].get<double>())
        << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"skipped\""), 0.0) << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"succeeded\""), pushed) << metrics;
  }
}

// However quickly the run ends after the signal (here the pushes take no
// time), the "Stop requested" line is written, once, before the summary.
TEST(TokenFaults, StopLineComesBeforeTheSummaryHoweverFastTheRunEnds) {
  // 20 ms a push: the 300 take 6 s, so however slowly a loaded machine
  // brings the signal after the count was seen, it lands inside the run.
  Fixture f(json{{"S1", {{"delay_ms", 20}}}});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    f.db.exec("DELETE FROM homeportal.topups WHERE id LIKE 'x%'");
    std::string sql = "INSERT INTO homeportal.topups (id, meter, token, status) SELECT 'x' || g, 'hm1', 'r" +
                      std::to_string(round) + "-' || g, 'wait_token_push' FROM generate_series(1, 300) g";
    f.db.exec(sql);
    mt::BackgroundProcess p(mt::bin_path(kProgram), {}, options(f, {{"MAX_PARALLEL_JOBS", "1"}}));
    ASSERT_TRUE(wait_until([&] { return count_status(f, "token_pushed") >= 3 + round * 5; })) << p.stderr_text();
    int status = p.stop(SIGTERM, std::chrono::seconds(30));
    std::string err = p.stderr_text();
    ASSERT_EQ(status, 143) << err;
    auto lines = mt::json_log_lines(err);
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_EQ(lines.back().value("event", ""), "run summary") << err;
    EXPECT_EQ(events_starting(err, "Stop requested; finishing ").size(), 1u) << err;
  }
}

// A second SIGTERM ends the run at once, without waiting for the pushes in
// progress: their top-ups stay claimed (the meter may have taken the tokens),
// and the reconcile run settles them with the meter, never pushing again.
TEST(TokenFaults, SecondSignalEndsAtOnceAndReconcileSettlesWhatItLeft) {
  // S3 answers after 3 s; its two top-ups are the ones in progress.
  Fixture f(json{{"S3", {{"delay_ms", 3000}}}});
  f.db.exec(
      "INSERT INTO homeportal.topups (id, meter, token, status) VALUES "
      "('y1', 'hm3', 'slow-1', 'wait_token_push'), ('y2', 'hm3', 'slow-2', 'wait_token_push')");
  std::string err;
  {
    mt::BackgroundProcess p(mt::bin_path(kProgram), {}, options(f, {{"MAX_PARALLEL_JOBS", "2"}}));
    ASSERT_TRUE(wait_until([&] {
      return status_of(f, "y1") == "pushing_token" && status_of(f, "y2") == "pushing_token";
    })) << p.stderr_text();
    ::kill(p.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return has(p.stderr_text(), "Stop requested; finishing 2 units in progress"); }))
        << p.stderr_text();
    int status = p.stop(SIGTERM, std::chrono::seconds(30));
    err = p.stderr_text();
    ASSERT_EQ(status, 143) << err;
    // Ended before the meter answered: nothing recorded, no summary, and
    // the simulator has not finished either push yet.
    EXPECT_EQ(status_of(f, "y1"), "pushing_token");
    EXPECT_EQ(status_of(f, "y2"), "pushing_token");
    EXPECT_FALSE(has(err, "run summary")) << err;
    EXPECT_EQ(f.sim.deliveries("slow-1") + f.sim.deliveries("slow-2"), 0);
  }
  // The mediator carries on with the calls it was given: both tokens reach the meter.
  ASSERT_TRUE(wait_until([&] { return f.sim.deliveries("slow-1") == 1 && f.sim.deliveries("slow-2") == 1; }));

  auto fresh = run(kProgram, {"--reconcile"}, json_env(f));
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(has(fresh.err, "2 topups claimed less than 3600 seconds ago are left as they are")) << fresh.err;
  EXPECT_EQ(status_of(f, "y1"), "pushing_token");

  // Once no push of theirs can still arrive (the deadline and the margin).
  age_claims(f.db, "10 minutes");
  auto r =
      run(kProgram, {"--reconcile"}, json_env(f, {{"TOKEN_CLAIM_STALE_SECONDS", "0"}, {"MAX_PARALLEL_JOBS", "2"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = f.db.query(
      "SELECT id, status, notes, used_at IS NOT NULL AS used FROM homeportal.topups "
      "WHERE id IN ('y1', 'y2') ORDER BY id");
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "token_pushed") << row;
    EXPECT_EQ(row["notes"], "confirmed by the meter") << row;
    EXPECT_EQ(row["used"], true) << row;
  }
  // Later runs leave them alone: one push each, ever.
  auto later = run(kProgram, {}, json_env(f));
  ASSERT_EQ(later.status, 0) << later.err;
  auto calls = push_calls(f.sim);
  EXPECT_EQ(calls["slow-1"], 1);
  EXPECT_EQ(calls["slow-2"], 1);
  expect_every_claim_recorded(f);
}

// A log reader that goes away (`| head`) costs the run nothing: SIGPIPE is
// ignored, the failed writes are dropped, and every top-up is still pushed
// and recorded.
TEST(TokenFaults, DeadLogPipeDoesNotStopTheRun) {
  Fixture f(json::object(), 10);
  add_topups(f, 30);
  mt::ProcessOptions o;
  o.env = {{"LOG_FORMAT", std::nullopt}, {"MAX_PARALLEL_JOBS", "2"}};
  for (auto& [k, v] : f.env()) o.env[k] = v;
  auto r =
      mt::run_process("/bin/bash", {"-c", "\"$0\" 2>&1 | head -3; exit ${PIPESTATUS[0]}", mt::bin_path(kProgram)}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_EQ(
      f.db.query(
          "SELECT count(*)::int AS n FROM homeportal.topups WHERE id LIKE 'x%' AND status = 'token_pushed'")[0]["n"],
      30);
  expect_every_claim_recorded(f);
}

// In a container the program is PID 1, which the kernel shields from every
// signal it has no handler for: the handlers are installed explicitly, so
// SIGTERM still stops the run the graceful way.
TEST(TokenFaults, StopsGracefullyAsPidOne) {
  auto probe = mt::run_process("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "new PID namespaces are not permitted here: " << probe.err;
  Fixture f(json::object(), 150);
  add_topups(f, 30);
  mt::BackgroundProcess u("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", mt::bin_path(kProgram)},
                          options(f, {{"MAX_PARALLEL_JOBS", "2"}}));
  // The program is unshare's only child (PID 1 inside, another number here).
  std::string children = "/proc/" + std::to_string(u.pid()) + "/task/" + std::to_string(u.pid()) + "/children";
  int pid = 0;
  ASSERT_TRUE(wait_until([&] {
    std::istringstream in(mt::read_file(children));
    if (!(in >> pid)) return false;
    return mt::read_file("/proc/" + std::to_string(pid) + "/comm").rfind("token_dispatch", 0) == 0;
  })) << u.stderr_text();
  auto ns_pid = mt::read_file("/proc/" + std::to_string(pid) + "/status");
  EXPECT_TRUE(has(ns_pid, "NSpid:\t" + std::to_string(pid) + "\t1\n")) << ns_pid;
  ASSERT_TRUE(wait_until([&] { return count_status(f, "token_pushed") >= 2; })) << u.stderr_text();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !u.running(); })) << "SIGTERM ignored by PID 1\n" << u.stderr_text();
  std::string err = u.stderr_text();
  EXPECT_EQ(u.stop(), 143) << err;
  json s = last_summary(err);
  ASSERT_TRUE(s.is_object()) << err;
  EXPECT_EQ(s["interrupted"], true);
  EXPECT_EQ(s["exit_status"], 143);
  EXPECT_GT(s["skipped"].get<int>(), 0);
  expect_every_claim_recorded(f);
}

// A mediator nobody can reach is an outage, not a run of failed pushes:
// the run stops after OUTAGE_LIMIT top-ups in a row, none of them claimed.
TEST(TokenFaults, UnreachableMediatorStopsTheRunWithoutClaimingAnything) {
  Fixture f;
  add_topups(f, 4);
  auto before = f.db.query("SELECT id, status, notes FROM homeportal.topups ORDER BY id");
  mt::TempDir dir;
  auto r = run(kProgram, {},
               json_env(f, {{"MEDIATOR_SERVER", "127.0.0.1:" + std::to_string(mt::free_port())},
                            {"MEDIATOR_CONNECT_TIMEOUT_SECONDS", "0.2"},
                            {"OUTAGE_LIMIT", "2"},
                            {"MAX_PARALLEL_JOBS", "1"},
                            {"METRICS_TEXTFILE", dir.file("m.prom")}}));
  ASSERT_EQ(r.status, 1) << r.err;
  auto stopping = mt::log_events(r.err, "Stopping: 2 units in a row could not reach the mediator");
  ASSERT_EQ(stopping.size(), 1u) << r.err;
  EXPECT_EQ(stopping[0]["level"], "error");
  EXPECT_EQ(events_starting(r.err, "Mediator unreachable; topup ").size(), 2u) << r.err;
  EXPECT_EQ(f.db.query("SELECT id, status, notes FROM homeportal.topups ORDER BY id"), before);
  json s = last_summary(r.err);
  ASSERT_TRUE(s.is_object()) << r.err;
  EXPECT_EQ(s["exit_status"], 1);
  EXPECT_FALSE(s.contains("interrupted"));
  EXPECT_EQ(s["items"], 6);  // t1, t4 and the 4 new ones; the second pass never started
  EXPECT_EQ(s["failed"], 2);
  EXPECT_EQ(s["skipped"], 4);
  EXPECT_EQ(metric_sample(mt::read_file(dir.file("m.prom")), "meterops_run_exit_status"), 1.0);
  EXPECT_TRUE(f.sim.journal().empty());
}

// The database gone in the middle of the pushes (its connections refused,
// or frozen: TCP still up, nothing answered): the run stops as an outage
// within its time-outs; a top-up whose push went out but could not be
// recorded stays claimed, and once the database is back the reconcile run
// and the next run settle every top-up with each token delivered exactly once.
TEST(TokenFaults, DatabaseGoneMidPushLeavesClaimsForTheReconcileRun) {
  enum class Gone { refused, frozen };
  for (Gone gone : {Gone::refused, Gone::frozen}) {
    SCOPED_TRACE(gone == Gone::refused ? "refused" : "frozen");
    Fixture f(json::object(), 300);
    add_topups(f, 12);
    std::string err;
    {
      mt::TcpProxy proxy(mt::port_of(f.db.url()));
      mt::BackgroundProcess p(mt::bin_path(kProgram), {},
                              options(f, {{"SUPABASE_URL", mt::with_port(f.db.url(), proxy.port())},
                                          {"SUPABASE_TIMEOUT_SECONDS", "2"},
                                          {"SUPABASE_CONNECT_TIMEOUT_SECONDS", "2"},
                                          {"MAX_PARALLEL_JOBS", "2"},
                                          {"OUTAGE_LIMIT", "2"}}));
      ASSERT_TRUE(wait_until([&] {
        return count_status(f, "token_pushed") >= 2 && count_status(f, "pushing_token") >= 1;
      })) << p.stderr_text();
      if (gone == Gone::refused) {
        proxy.cut();
      } else {
        proxy.freeze();
      }
      // Bounded by the time-outs, not by the database coming back.
      ASSERT_TRUE(wait_until([&] { return !p.running(); })) << p.stderr_text();
      err = p.stderr_text();
      ASSERT_EQ(p.stop(), 1) << err;
    }
    EXPECT_EQ(mt::log_events(err, "Stopping: 2 units in a row could not reach the database").size(), 1u) << err;
    json s = last_summary(err);
    ASSERT_TRUE(s.is_object()) << err;
    EXPECT_EQ(s["exit_status"], 1);
    EXPECT_GT(s["skipped"].get<int>(), 0) << s;
    EXPECT_EQ(s["items"].get<int>(), s["succeeded"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>()) << s;
    // Every top-up is in a status the README explains: pushed, waiting, or
    // claimed and left to the reconcile run.
    EXPECT_EQ(f.db.query("SELECT count(*)::int AS n FROM homeportal.topups WHERE status NOT IN "
                         "('token_pushed', 'wait_token_push', 'failed_token_push', 'pushing_token')")[0]["n"],
              0);
    // Claimed, maybe pushed, not recorded: never pushed again by a normal run.
    int claimed = count_status(f, "pushing_token");
    EXPECT_GE(claimed, 1);
    auto calls_before = push_calls(f.sim);
    auto normal = run(kProgram, {}, json_env(f));
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(count_status(f, "pushing_token"), claimed);
    // Every claim left is one whose push broke off or could not be recorded,
    // and its error line names the top-up.
    std::set<std::string> failed_ids;
    for (const auto& e : mt::log_events(err, "Failure occurred pushing token")) {
      EXPECT_TRUE(e.contains("topup_id")) << e;
      failed_ids.insert(e.value("topup_id", ""));
    }
    for (const auto& row : f.db.query("SELECT id FROM homeportal.topups WHERE status = 'pushing_token'")) {
      EXPECT_EQ(failed_ids.count(row["id"].get<std::string>()), 1u) << row << err;
    }

    age_claims(f.db, "10 minutes");
    auto rec = run(kProgram, {"--reconcile"}, json_env(f, {{"TOKEN_CLAIM_STALE_SECONDS", "0"}}));
    ASSERT_EQ(rec.status, 0) << rec.err;
    EXPECT_EQ(count_status(f, "pushing_token"), 0);
    auto last = run(kProgram, {}, json_env(f));
    ASSERT_EQ(last.status, 0) << last.err;
    // Every top-up on an active meter is pushed now, each token exactly once.
    EXPECT_EQ(
        f.db.query(
            "SELECT count(*)::int AS n FROM homeportal.topups WHERE id LIKE 'x%' AND status = 'token_pushed'")[0]["n"],
        12);
    for (const auto& [token, n] : calls_before) EXPECT_EQ(push_calls(f.sim)[token], n) << token << " pushed again";
    expect_every_claim_recorded(f);
  }
}

// Everything at once, as a node going down meets it: the database freezes,
// the mediator's connection is cut and SIGTERM comes, with pushes in flight.
// The run ends within its time-outs with its summary; a push whose outcome
// it could not learn or record stays claimed or unconfirmed, never pushed
// again by a normal run; once both are back, the reconcile run and the next
// run settle every top-up, and the simulator's journal shows each token
// delivered exactly once.
TEST(TokenFaults, StopWithTheMediatorCutAndTheDatabaseFrozenDeliversEachTokenOnce) {
  constexpr int kTopups = 16;
  Fixture f(json::object(), 400);
  add_topups(f, kTopups);
  std::string err;
  int status = -1;
  {
    mt::TcpProxy db(mt::port_of(f.db.url()));
    mt::TcpProxy mediator(f.sim.port());
    mt::BackgroundProcess p(mt::bin_path(kProgram), {},
                            options(f, {{"SUPABASE_URL", mt::with_port(f.db.url(), db.port())},
                                        {"MEDIATOR_SERVER", "127.0.0.1:" + std::to_string(mediator.port())},
                                        {"SUPABASE_TIMEOUT_SECONDS", "2"},
                                        {"SUPABASE_CONNECT_TIMEOUT_SECONDS", "2"},
                                        {"MEDIATOR_DEADLINE_SECONDS", "3"},
                                        {"MEDIATOR_CONNECT_TIMEOUT_SECONDS", "2"},
                                        {"MAX_PARALLEL_JOBS", "3"}}));
    ASSERT_TRUE(wait_until([&] {
      return count_status(f, "token_pushed") >= 2 && count_status(f, "pushing_token") >= 1;
    })) << p.stderr_text();
    db.freeze();
    mediator.cut();
    // Bounded by the time-outs, not by either coming back (past 30 s the
    // run is killed: 137).
    status = p.stop(SIGTERM, std::chrono::seconds(30));
    err = p.stderr_text();
  }
  ASSERT_EQ(status, 143) << err;
  EXPECT_EQ(events_starting(err, "Stop requested; finishing ").size(), 1u) << err;
  json s = last_summary(err);
  ASSERT_TRUE(s.is_object()) << "the last log line is not the run summary:\n" << err;
  EXPECT_EQ(s["exit_status"], 143);
  EXPECT_EQ(s["interrupted"], true);
  EXPECT_GT(s["skipped"].get<int>(), 0) << s;
  EXPECT_EQ(s["items"].get<int>(), s["succeeded"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>()) << s;
  // Nothing was sent twice, and nothing claimed in the fault is pushed again
  // by a normal run.
  auto calls_before = push_calls(f.sim);
  for (const auto& [token, n] : calls_before) EXPECT_EQ(n, 1) << token;
  int open = count_status(f, "pushing_token") + count_status(f, "unconfirmed_token_push");
  EXPECT_GE(open, 1);
  auto normal = run(kProgram, {}, json_env(f));
  ASSERT_EQ(normal.status, 0) << normal.err;
  for (const auto& [token, n] : calls_before) EXPECT_EQ(push_calls(f.sim)[token], n) << token << " pushed again";

  age_claims(f.db, "10 minutes");
  auto rec = run(kProgram, {"--reconcile"}, json_env(f, {{"TOKEN_CLAIM_STALE_SECONDS", "0"}}));
  ASSERT_EQ(rec.status, 0) << rec.err;
  EXPECT_EQ(count_status(f, "pushing_token") + count_status(f, "unconfirmed_token_push"), 0) << rec.err;
  auto last = run(kProgram, {}, json_env(f));
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(
      f.db.query(
          "SELECT count(*)::int AS n FROM homeportal.topups WHERE id LIKE 'x%' AND status = 'token_pushed'")[0]["n"],
      kTopups);
  for (int i = 0; i < kTopups; ++i) EXPECT_EQ(f.sim.deliveries("tok-" + std::to_string(i)), 1) << "tok-" << i;
  expect_every_claim_recorded(f);
}

// Through the REST interface, a claim or a record that reached the database
// and whose answer was lost (the connection reset after forwarding, or a 503
// from a proxy in front) is read back by id: the run knows its own claim and
// its recorded outcome, so nothing is pushed twice, nothing is left claimed
// and the counts are those of a run without the fault.
TEST(TokenFaults, RestWriteWithItsAnswerLostIsReadBack) {
  using Fault = mt::HttpFaultProxy::Fault;
  struct Case {
    const char* name;
    const char* body_part;  // which PATCH: the claim or the recorded push
    Fault fault;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"claim, reset", "\"pushing_token\"", Fault::reset, "claim confirmed by reading it back"},
      {"claim, 503", "\"pushing_token\"", Fault::unavailable, "claim confirmed by reading it back"},
      {"record, reset", "\"token_pushed\"", Fault::reset, "outcome confirmed by reading it back"},
      {"record, 503", "\"token_pushed\"", Fault::unavailable, "outcome confirmed by reading it back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    mt::TempDir dir;
    mt::BackgroundProcess gateway(mt::bin_path("rest_gateway"), {"--database", f.db.url(), "--listen", "127.0.0.1:0",
                                                                 "--port-file", dir.file("port")});
    auto port = mt::wait_for_file(dir.file("port"));
    ASSERT_TRUE(port) << gateway.stderr_text();
    mt::HttpFaultProxy proxy(std::stoi(*port));
    proxy.break_after_forwarding("PATCH", c.body_part, c.fault);

    auto r = run(kProgram, {},
                 json_env(f, {{"SUPABASE_URL", "http://127.0.0.1:" + std::to_string(proxy.port())},
                              {"MAX_PARALLEL_JOBS", "1"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy.faults_done(), 1);
    auto confirmed = events_starting(r.err, "Topup ");
    EXPECT_EQ(std::count_if(confirmed.begin(), confirmed.end(),
                            [&](const json& e) { return has(e.value("event", ""), c.log); }),
              1)
        << r.err;
    int pushed = expect_every_claim_recorded(f);
    EXPECT_EQ(pushed, 3);  // t1, t4, and t5 on the second pass
    for (const char* id : {"t1", "t4", "t5"}) EXPECT_EQ(status_of(f, id), "token_pushed") << id;
    json s = last_summary(r.err);
    ASSERT_TRUE(s.is_object()) << r.err;
    EXPECT_EQ(s["succeeded"], pushed) << s;
  }
}

// The meter took the token and the answer was lost: the top-up is
// unconfirmed, never pushed again by a normal run, and the reconcile run
// (after a mediator restart) records it as pushed on the meter's word.
TEST(TokenFaults, LostAnswerIsConfirmedByTheMeterNotPushedAgain) {
  Fixture f(json{{"S1", {{"drop_answer", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}}}}}});
  auto r = run(kProgram, {}, json_env(f));
  ASSERT_EQ(r.status, 0) << r.err;
  auto t1 = f.db.query("SELECT status, notes FROM homeportal.topups WHERE id = 't1'")[0];
  EXPECT_EQ(t1["status"], "unconfirmed_token_push");
  EXPECT_TRUE(has(t1["notes"].get<std::string>(), "UNAVAILABLE")) << t1;
  ASSERT_EQ(f.sim.deliveries("1111"), 1);

  auto again = run(kProgram, {}, json_env(f));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(push_calls(f.sim)["1111"], 1);

  // The mediator restarts before the check: the meter still holds the token.
  ASSERT_EQ(f.sim.stop(SIGKILL), 128 + SIGKILL);
  mt::MediatorSim restarted(
      json::object(), 0, {"--listen", "127.0.0.1:" + std::to_string(f.sim.port()), "--journal", f.sim.journal_path()});
  age_claims(f.db, "2 hours");
  auto rec = run(kProgram, {"--reconcile"}, json_env(f));
  ASSERT_EQ(rec.status, 0) << rec.err;
  auto row = f.db.query("SELECT status, notes, used_at IS NOT NULL AS used FROM homeportal.topups WHERE id = 't1'")[0];
  EXPECT_EQ(row["status"], "token_pushed");
  EXPECT_EQ(row["notes"], "confirmed by the meter");
  EXPECT_EQ(row["used"], true);
  auto after = run(kProgram, {}, json_env(f));
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(push_calls(f.sim)["1111"], 1);
  EXPECT_EQ(f.sim.deliveries("1111"), 1);
  expect_every_claim_recorded(f);
}

// Claims left by runs that died: the reconcile run asks the meter about
// each stale one (an old mark, or none at all) and leaves a fresh one to the
// run that holds it; a token the meter never got goes back to
// failed_token_push and the next run delivers it exactly once.
TEST(TokenFaults, StaleClaimNeverDeliveredIsPushedOnceAfterReconcile) {
  Fixture f;
  f.db.exec(R"SQL(
    UPDATE homeportal.topups SET status = 'pushing_token',
      notes = 'claimed at ' || to_char(now() AT TIME ZONE 'UTC' - interval '2 hours', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || ' by h/1/old'
      WHERE id = 't1';
    UPDATE homeportal.topups SET status = 'pushing_token', notes = NULL WHERE id = 't4';
    UPDATE homeportal.topups SET status = 'pushing_token',
      notes = 'claimed at ' || to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || ' by h/2/busy'
      WHERE id = 't5';
  )SQL");
  auto r = run(kProgram, {"--reconcile"}, json_env(f));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "1 topups claimed less than 3600 seconds ago are left as they are")) << r.err;
  auto rows = f.db.query("SELECT id, status, notes FROM homeportal.topups WHERE id IN ('t1', 't4', 't5') ORDER BY id");
  struct Expect {
    const char* id;
    const char* status;
    const char* notes_start;
  };
  const std::vector<Expect> expected = {{"t1", "failed_token_push", "meter has not accepted the token"},
                                        {"t4", "failed_token_push", "meter has not accepted the token"},
                                        {"t5", "pushing_token", "claimed at "}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i]["id"], expected[i].id);
    EXPECT_EQ(rows[i]["status"], expected[i].status) << rows[i];
    EXPECT_EQ(rows[i]["notes"].get<std::string>().rfind(expected[i].notes_start, 0), 0u) << rows[i];
  }
  EXPECT_TRUE(f.sim.calls("token_push").empty());
  EXPECT_EQ(f.sim.calls("token_status").size(), 2u);

  for (int i = 0; i < 2; ++i) {
    auto next = run(kProgram, {}, json_env(f));
    ASSERT_EQ(next.status, 0) << next.err;
  }
  for (const char* token : {"1111", "2222"}) {
    EXPECT_EQ(f.sim.deliveries(token), 1) << token;
    EXPECT_EQ(push_calls(f.sim)[token], 1) << token;
  }
  EXPECT_EQ(status_of(f, "t1"), "token_pushed");
  EXPECT_EQ(status_of(f, "t4"), "token_pushed");
  EXPECT_EQ(status_of(f, "t5"), "pushing_token");
  EXPECT_EQ(push_calls(f.sim).count("5555"), 0u);
}

// The mediator killed during a push and back on the same port at once:
// the push's outcome is unknown, so neither the run's second pass nor the
// next run sends it again; the reconcile run learns the meter never got it,
// and only then is it delivered, once.
TEST(TokenFaults, MediatorKilledMidPushLeavesTheTopupUnconfirmed) {
  Fixture f(json{{"S1", {{"delay_ms", 10000}}}});
  int port = f.sim.port();
  std::unique_ptr<mt::MediatorSim> again;
  mt::BackgroundProcess p(mt::bin_path(kProgram), {}, options(f));
  ASSERT_TRUE(wait_until([&] { return status_of(f, "t1") == "pushing_token"; })) << p.stderr_text();
  // The other meter's push (t4) ends first, however slow the build; t1's call
  // leaves right after its claim and the simulator holds it for 10 s.
  ASSERT_TRUE(wait_until([&] { return status_of(f, "t4") == "token_pushed"; })) << p.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(f.sim.stop(SIGKILL), 128 + SIGKILL);
  again = std::make_unique<mt::MediatorSim>(
      json::object(), 0,
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--journal", f.sim.journal_path()});
  ASSERT_TRUE(wait_until([&] { return !p.running(); })) << p.stderr_text();
  ASSERT_EQ(p.stop(), 0) << p.stderr_text();
  auto t1 = f.db.query("SELECT status, notes FROM homeportal.topups WHERE id = 't1'")[0];
  EXPECT_EQ(t1["status"], "unconfirmed_token_push") << t1 << p.stderr_text();
  // The second pass ran on the restarted simulator (t5 is a failed_token_push).
  EXPECT_EQ(status_of(f, "t5"), "token_pushed") << p.stderr_text();
  EXPECT_EQ(again->deliveries("1111"), 0);

  auto next = run(kProgram, {}, json_env(f));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(has(next.err, "Topups awaiting a check before any new push: 1 ['t1']")) << next.err;
  EXPECT_EQ(push_calls(*again).count("1111"), 0u);

  age_claims(f.db, "2 hours");
  auto rec = run(kProgram, {"--reconcile"}, json_env(f));
  ASSERT_EQ(rec.status, 0) << rec.err;
  EXPECT_EQ(status_of(f, "t1"), "failed_token_push");
  auto last = run(kProgram, {}, json_env(f));
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(status_of(f, "t1"), "token_pushed");
  EXPECT_EQ(again->deliveries("1111"), 1);
  EXPECT_EQ(push_calls(*again)["1111"], 1);
}

// The list of top-ups awaiting a check names each one's meter, status and
// the age of its claim (none without a claim mark), and a shard lists only
// its own, so N shards never repeat one another.
TEST(TokenFaults, AwaitingCheckListsEachTopupOncePerShard) {
  Fixture f;
  f.db.exec(
      "INSERT INTO homeportal.topups (id, meter, token, status, notes) VALUES "
      "('a1', 'hm1', 'a-1', 'pushing_token', " +
      claim_mark_sql("2 hours", "h/1/r") +
      "), "
      "('a2', 'hm2', 'a-2', 'unconfirmed_token_push', 'DEADLINE_EXCEEDED: late; ' || " +
      claim_mark_sql("1 day", "h/1/r") +
      "), "
      "('a3', 'hm3', 'a-3', 'pushing_token', NULL), "
      "('a4', 'hm4', 'a-4', 'unconfirmed_token_push', 'UNKNOWN: ?; ' || " +
      claim_mark_sql("10 minutes") +
      "), "
      "('a5', 'hm5', 'a-5', 'pushing_token', " +
      claim_mark_sql("5 hours") +
      "), "
      "('a6', 'hm6', 'a-6', 'unconfirmed_token_push', 'INTERNAL: ?')");
  // id -> (serial, status, age in seconds; -1: none)
  const std::map<std::string, std::tuple<std::string, std::string, int>> expected = {
      {"a1", {"S1", "pushing_token", 7200}},  {"a2", {"S2", "unconfirmed_token_push", 86400}},
      {"a3", {"S3", "pushing_token", -1}},    {"a4", {"S4", "unconfirmed_token_push", 600}},
      {"a5", {"S5", "pushing_token", 18000}}, {"a6", {"S6", "unconfirmed_token_push", -1}}};
  // The topups field of the warning, checked against `expected`; the ids it lists.
  auto listed = [&](const std::vector<std::string>& args) {
    auto r = run(kProgram, args, json_env(f));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    auto warnings = events_starting(r.err, "Topups awaiting a check before any new push: ");
    if (warnings.empty()) return ids;
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "warning");
    for (const auto& t : warnings[0]["topups"]) {
      std::string id = t["id"];
      ids.push_back(id);
      auto it = expected.find(id);
      if (it == expected.end()) {
        ADD_FAILURE() << "unexpected " << t;
        continue;
      }
      auto [serial, status, age] = it->second;
      EXPECT_EQ(t["serial"], serial) << t;
      EXPECT_EQ(t["status"], status) << t;
      if (age < 0) {
        EXPECT_TRUE(t["age_seconds"].is_null()) << t;
        continue;
      }
      EXPECT_GE(t["age_seconds"].get<int>(), age) << t;
      EXPECT_LT(t["age_seconds"].get<int>(), age + 300) << t;
    }
    std::string event = warnings[0]["event"];
    EXPECT_TRUE(has(event, ": " + std::to_string(ids.size()) + " [")) << event;
    for (const auto& id : ids) EXPECT_TRUE(has(event, "'" + id + "'")) << event;
    return ids;
  };
  auto all = listed({});
  EXPECT_EQ(all, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6"}));
  std::map<std::string, int> seen;
  std::map<std::string, std::set<int>> shards_of_serial;
  for (int shard = 0; shard < 3; ++shard) {
    for (const auto& id : listed({"--shard", std::to_string(shard) + "/3"})) {
      ++seen[id];
      shards_of_serial[std::get<0>(expected.at(id))].insert(shard);
    }
  }
  for (const auto& id : all) EXPECT_EQ(seen[id], 1) << id << " listed by " << seen[id] << " shards";
  for (const auto& [serial, shards] : shards_of_serial) EXPECT_EQ(shards.size(), 1u) << serial;
}
