// fleet_sync under the faults a production run meets: stopped by the
// scheduler, its database gone for good or hanging in the middle of the run,
// the mediator restarting. The database sits behind a loopback proxy the
// test cuts or freezes; the mediator is the simulator, stopped and started
// again on its port.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <optional>
#include <set>

#include "fleet_ops_fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace {

const char* kProgram = "fleet_sync";

// One hourly metric (one mediator call per meter), and `more` connected
// meters F10, F11, ...: 27 meters to sync with the default 20.
void seed_fleet(Fixture& f, int more = 20) {
  std::string sql =
      "INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'hourly', true);"
      "INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware) VALUES ";
  for (int i = 10; i < 10 + more; ++i) {
    sql += (i > 10 ? ", " : "") + std::string("('f") + std::to_string(i) + "', 'F" + std::to_string(i) +
           "', 'e1', 'active', '10.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + "', 'P1.ax')";
  }
  f.db.exec(sql);
}
constexpr int kMeters = 27;

mt::ProcessOptions options(Fixture& f, const Env& more = {}) {
  mt::ProcessOptions o;
  o.env = {{"LOG_FORMAT", "json"}, {"MAX_PARALLEL_JOBS", std::nullopt}, {"LOG_LEVEL", std::nullopt}};
  for (auto& [k, v] : f.env()) o.env[k] = v;
  for (auto& [k, v] : more) o.env[k] = v;
  return o;
}

// Serials the simulator answered a hardware call for, with their counts.
std::map<std::string, int> hardware_calls(const mt::MediatorSim& sim) {
  std::map<std::string, int> out;
  for (const auto& c : sim.calls("hardware")) out[c.value("serial", "")]++;
  return out;
}

void expect_counts_add_up(const json& s, int meters = kMeters) {
  EXPECT_EQ(s["items"], meters) << s;
  EXPECT_EQ(s["items"].get<int>(), s["succeeded"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>()) << s;
}

}  // namespace

// SIGTERM: the meters in progress are synced to the end, no new one starts,
// and the summary and metrics say the run was interrupted; on one engine
// thread, on two, with a thread per meter, and with hundreds of meters in
// flight on one engine thread, where the engine gathers its wake-ups (the
// default window).
TEST(RunFaults, StopSignalEndsFleetSyncWithItsSummary) {
  struct Case {
    std::string engine_threads;
    int in_flight;
    int more;      // meters besides the fixture's 7
    int delay_ms;  // per mediator call
    int at_least;  // the peak of calls at once the run must reach
  };
  const Case cases[] = {{"1", 2, 20, 200, 1}, {"2", 2, 20, 200, 1}, {"0", 2, 20, 200, 1}, {"1", 300, 700, 1000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ENGINE_THREADS=" + c.engine_threads + " MAX_PARALLEL_JOBS=" + std::to_string(c.in_flight));
    Fixture f(json::object(), c.delay_ms);
    seed_fleet(f, c.more);
    mt::TempDir dir;
    std::string textfile = dir.file("fleet_sync.prom");
    mt::BackgroundProcess p(mt::bin_path(kProgram), {"--freq", "hourly"},
                            options(f, {{"MAX_PARALLEL_JOBS", std::to_string(c.in_flight)},
                                        {"ENGINE_THREADS", c.engine_threads},
                                        {"METRICS_TEXTFILE", textfile}}));
    // The second wave of meters has begun.
    std::size_t begun = static_cast<std::size_t>(c.in_flight) + std::min(c.in_flight, 10);
    ASSERT_TRUE(wait_until([&] { return f.sim.calls("hardware").size() >= begun; })) << p.stderr_text();
    int status = p.stop(SIGTERM, std::chrono::seconds(60));
    std::string err = p.stderr_text();
    ASSERT_EQ(status, 143) << err;
    EXPECT_EQ(events_starting(err, "Stop requested; finishing ").size(), 1u) << err;
    json s = last_summary(err);
    ASSERT_TRUE(s.is_object()) << "the last log line is not the run summary:\n" << err;
    EXPECT_EQ(s["interrupted"], true);
    EXPECT_EQ(s["exit_status"], 143);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_GT(s["skipped"].get<int>(), 0);
    expect_counts_add_up(s, c.more + 7);
    // Every meter the run asked about was synced to the end and counted.
    auto calls = hardware_calls(f.sim);
    EXPECT_EQ(s["succeeded"].get<std::size_t>(), calls.size());
    for (const auto& [serial, n] : calls) EXPECT_EQ(n, 1) << serial;
    EXPECT_LE(f.sim.peak_concurrency(), c.in_flight);
    EXPECT_GE(f.sim.peak_concurrency(), c.at_least);
    std::string metrics = mt::read_file(textfile);
    EXPECT_EQ(metric_sample(metrics, "meterops_run_exit_status"), 143.0) << metrics;
    // The units the stop left are not_started in the metrics (skipped in the summary).
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"not_started\""), s["skipped"].get<double>())
        << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"skipped\""), 0.0) << metrics;
  }
}

// SIGTERM with the database frozen (the test's own PostgreSQL server, or the
// REST gateway in front of the database, stopped with SIGSTOP: its port
// still takes connections, nothing answers) and hundreds of meters in
// flight: every wait of a request, for a connection or a thread to send it
// too, ends within SUPABASE_TIMEOUT_SECONDS, and a meter's remaining metrics
// are not started, so the run ends within its time-outs with its summary
// whatever the number in flight. On one engine thread, where statements
// share connections, and with a thread per meter, where each waits for a
// connection of its own.
TEST(RunFaults, StopWithTheDatabaseFrozenEndsWithinTheTimeOuts) {
  enum class Backend { direct, rest };
  struct Case {
    Backend backend;
    std::string engine_threads;
  };
  const Case cases[] = {{Backend::direct, "1"}, {Backend::direct, "0"}, {Backend::rest, "1"}};
  constexpr int kInFlight = 300;
  constexpr int kMore = 700;
  constexpr int kTimeout = 3;  // database and mediator alike
  mt::OwnServer own;           // frozen for the direct backend; the REST cases freeze only their gateway
  for (const auto& c : cases) {
    Backend backend = c.backend;
    SCOPED_TRACE((backend == Backend::direct ? "direct: PostgreSQL frozen" : "REST: gateway frozen") +
                 std::string(", ENGINE_THREADS=") + c.engine_threads);
    mt::OwnServer* server = backend == Backend::direct ? &own : nullptr;
    std::optional<mt::ScopedEnv> on_server;
    if (server) on_server.emplace("METEROPS_TEST_PG", server->base_url());
    Fixture f(json::object(), 1000);
    seed_fleet(f, kMore);
    // Three metrics a meter, each a mediator call and a database write.
    f.db.exec(
        "INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('FirmwareLevelSyncer', 'hourly', true), "
        "('PaymentModeSyncer', 'hourly', true)");
    mt::TempDir dir;
    std::string url = f.db.url();
    std::optional<mt::BackgroundProcess> gateway;
    if (backend == Backend::rest) {
      gateway.emplace(mt::bin_path("rest_gateway"),
                      std::vector<std::string>{"--database", f.db.url(), "--listen", "127.0.0.1:0", "--port-file",
                                               dir.file("port"), "--threads", "64"});
      auto port = mt::wait_for_file(dir.file("port"));
      ASSERT_TRUE(port) << gateway->stderr_text();
      url = "http://127.0.0.1:" + std::to_string(std::stoi(*port));
    }
    auto freeze = [&](int sig) {
      if (server) {
        sig == SIGSTOP ? server->freeze() : server->thaw();
      } else {
        ::kill(gateway->pid(), sig);
      }
    };
    struct Thaw {
      std::function<void(int)> freeze;
      ~Thaw() { freeze(SIGCONT); }
    } thaw{freeze};
    std::string textfile = dir.file("fleet_sync.prom");
    std::string seconds = std::to_string(kTimeout);
    mt::BackgroundProcess p(mt::bin_path(kProgram), {"--freq", "hourly"},
                            options(f, {{"SUPABASE_URL", url},
                                        {"MAX_PARALLEL_JOBS", std::to_string(kInFlight)},
                                        {"ENGINE_THREADS", c.engine_threads},
                                        {"SUPABASE_TIMEOUT_SECONDS", seconds},
                                        {"SUPABASE_CONNECT_TIMEOUT_SECONDS", seconds},
                                        {"MEDIATOR_DEADLINE_SECONDS", seconds},
                                        {"METRICS_TEXTFILE", textfile}}));
    // Every meter of the first wave is in flight.
    ASSERT_TRUE(wait_until([&] { return f.sim.calls("hardware").size() >= static_cast<std::size_t>(kInFlight); }))
        << p.stderr_text();
    freeze(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto sent = std::chrono::steady_clock::now();
    int status = p.stop(SIGTERM, std::chrono::seconds(90));
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::string err = p.stderr_text();
    ASSERT_EQ(status, 143) << err;
    // The database's time-out, the mediator's, and a generous margin.
    EXPECT_LE(took, 2 * kTimeout + 15.0) << err;
    EXPECT_EQ(events_starting(err, "Stop requested; finishing ").size(), 1u) << err;
    json s = last_summary(err);
    ASSERT_TRUE(s.is_object()) << "the last log line is not the run summary:\n" << err;
    EXPECT_EQ(s["interrupted"], true);
    EXPECT_EQ(s["exit_status"], 143);
    EXPECT_GT(s["skipped"].get<int>(), 0) << s;
    expect_counts_add_up(s, kMore + 7);
    // A meter in flight failed on the metric it was in at most; the rest of
    // its metrics were never started.
    EXPECT_LE(events_starting(err, "failure occurred syncing metric ").size(), static_cast<std::size_t>(kInFlight))
        << s;
    EXPECT_FALSE(mt::log_events(err, "metrics not started: the run is stopping").empty()) << s;
    std::string metrics = mt::read_file(textfile);
    EXPECT_EQ(metric_sample(metrics, "meterops_run_exit_status"), 143.0) << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_items", "outcome=\"not_started\""), s["skipped"].get<double>())
        << metrics;
    EXPECT_TRUE(has(metrics, "# TYPE meterops_metric_not_started gauge")) << metrics;
  }
}

// A database gone for good after the meter list was read: the run stops
// after OUTAGE_LIMIT meters in a row could not reach it and ends 1, instead
// of failing every other meter and ending 0.
TEST(RunFaults, DatabaseGoneForGoodStopsTheRunAsAnOutage) {
  Fixture f(json::object(), 300);
  seed_fleet(f);
  mt::TcpProxy proxy(mt::port_of(f.db.url()));
  mt::TempDir dir;
  std::string textfile = dir.file("fleet_sync.prom");
  mt::BackgroundProcess p(mt::bin_path(kProgram), {"--freq", "hourly"},
                          options(f, {{"SUPABASE_URL", mt::with_port(f.db.url(), proxy.port())},
                                      {"MAX_PARALLEL_JOBS", "1"},
                                      {"OUTAGE_LIMIT", "3"},
                                      {"METRICS_TEXTFILE", textfile}}));
  ASSERT_TRUE(wait_until([&] { return has(p.stderr_text(), "meters after filtering"); })) << p.stderr_text();
  proxy.cut();
  ASSERT_TRUE(wait_until([&] { return !p.running(); })) << p.stderr_text();
  std::string err = p.stderr_text();
  ASSERT_EQ(p.stop(), 1) << err;
  auto stopping = mt::log_events(err, "Stopping: 3 units in a row could not reach the database");
  ASSERT_EQ(stopping.size(), 1u) << err;
  EXPECT_EQ(stopping[0]["level"], "error");
  json s = last_summary(err);
  ASSERT_TRUE(s.is_object()) << err;
  EXPECT_EQ(s["exit_status"], 1);
  EXPECT_FALSE(s.contains("interrupted"));
  EXPECT_EQ(s["failed"], 3);
  EXPECT_GT(s["skipped"].get<int>(), 0);
  expect_counts_add_up(s);
  EXPECT_EQ(metric_sample(mt::read_file(textfile), "meterops_run_exit_status"), 1.0);
  EXPECT_GE(proxy.accepted(), 1u);
}

// A mediator nobody can reach from the start: every call waits out its
// deadline unsent, and OUTAGE_LIMIT meters in a row end the run with 1.
TEST(RunFaults, UnreachableMediatorStopsFleetSyncAsAnOutage) {
  Fixture f;
  seed_fleet(f);
  auto r = run(kProgram, {"--freq", "hourly"},
               {{"SUPABASE_URL", f.db.url()},
                {"SUPABASE_ANON_KEY", "anon"},
                {"FLOWS_ROLE_KEY", "flows-secret"},
                {"MEDIATOR_SERVER", "127.0.0.1:" + std::to_string(mt::free_port())},
                {"LOG_FORMAT", "json"},
                {"MEDIATOR_DEADLINE_SECONDS", "0.2"},
                {"OUTAGE_LIMIT", "3"},
                {"MAX_PARALLEL_JOBS", "1"}});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(mt::log_events(r.err, "Stopping: 3 units in a row could not reach the mediator").size(), 1u) << r.err;
  json s = last_summary(r.err);
  ASSERT_TRUE(s.is_object()) << r.err;
  EXPECT_EQ(s["exit_status"], 1);
  EXPECT_EQ(s["failed"], 3);
  EXPECT_EQ(s["skipped"], kMeters - 3);
  expect_counts_add_up(s);
}

// A mediator that goes away and is back on its port within the call
// deadline costs the run time, not a single meter: the calls made while it
// is away wait for it. The run is paused while the mediator stops, so no
// call reaches it in the moment it begins to shut down: gRPC servers cancel
// such a call unprocessed (CANCELLED), which no client can tell from one
// cancelled after it ran.
TEST(RunFaults, MediatorRestartingWithinTheDeadlineFailsNoMeter) {
  Fixture f(json::object(), 200);
  seed_fleet(f);
  mt::BackgroundProcess p(mt::bin_path(kProgram), {"--freq", "hourly"},
                          options(f, {{"MAX_PARALLEL_JOBS", "2"}, {"MEDIATOR_DEADLINE_SECONDS", "10"}}));
  ASSERT_TRUE(wait_until([&] { return f.sim.calls("hardware").size() >= 3; })) << p.stderr_text();
  ::kill(p.pid(), SIGSTOP);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{p.pid()};
  // The calls already sent end on the mediator, which answers them before it stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(f.sim.stop(SIGTERM), 0) << f.sim.log();
  std::size_t before = f.sim.calls("hardware").size();
  ::kill(p.pid(), SIGCONT);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  mt::MediatorSim again(json::object(), 200,
                        {"--listen", "127.0.0.1:" + std::to_string(f.sim.port()), "--journal", f.sim.journal_path()});
  ASSERT_TRUE(wait_until([&] { return !p.running(); }, std::chrono::seconds(60))) << p.stderr_text();
  std::string err = p.stderr_text();
  ASSERT_EQ(p.stop(), 0) << err;
  json s = last_summary(err);
  ASSERT_TRUE(s.is_object()) << err;
  EXPECT_EQ(s["failed"], 0) << err;
  EXPECT_EQ(s["succeeded"], kMeters);
  expect_counts_add_up(s);
  auto calls = hardware_calls(again);
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kMeters));
  for (const auto& [serial, n] : calls) EXPECT_EQ(n, 1) << serial;
  EXPECT_GT(again.calls("hardware").size(), before) << "the restarted simulator served the rest";
  EXPECT_LT(before, static_cast<std::size_t>(kMeters));
}

// A database that stops answering holds a meter's sync forever, so the first
// SIGTERM cannot finish it; the second ends the run at once.
TEST(RunFaults, SecondSignalEndsARunHeldByAHangingDatabase) {
  Fixture f(json::object(), 2000);
  seed_fleet(f);
  f.db.exec("INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('FirmwareLevelSyncer', 'hourly', true)");
  mt::TcpProxy proxy(mt::port_of(f.db.url()));
  mt::BackgroundProcess p(
      mt::bin_path(kProgram), {"--freq", "hourly"},
      options(f, {{"SUPABASE_URL", mt::with_port(f.db.url(), proxy.port())}, {"MAX_PARALLEL_JOBS", "1"}}));
  // The first meter's first metric has its answer (the journal line is
  // written as it is sent). A moment later the meter is in its second
  // metric's call (two seconds long), or still storing the first: either
  // way it needs the database to end the metric it is in, which a stop lets
  // it finish. Signalled at once, the stop could come between the two
  // metrics on a loaded machine and end the meter cleanly.
  ASSERT_TRUE(wait_until([&] { return !f.sim.calls("hardware").empty(); })) << p.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  proxy.freeze();
  ::kill(p.pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return has(p.stderr_text(), "Stop requested; finishing 1 units in progress"); }))
      << p.stderr_text();
  int status = p.stop(SIGTERM, std::chrono::seconds(30));
  std::string err = p.stderr_text();
  EXPECT_EQ(status, 143) << err;
  EXPECT_FALSE(has(err, "run summary")) << err;
}

// A mediator nobody can reach, for an ESCO far below OUTAGE_LIMIT: every
// unit that ran failed without reaching it, so the run is an outage all the
// same — status 1, the mediator named in the line and the summary, and the
// last success of the run before stays (token_dispatch_batch judged over its
// two passes).
TEST(RunFaults, EveryUnitUnreachableBelowTheLimitIsAnOutage) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* line;
    const char* reset;  // SQL undoing the successful run's work
  };
  const Case cases[] = {
      {"credit_mode_sweep", {"--esco", "ACME"}, "Outage: all 3 units could not reach the mediator", ""},
      {"fleet_sync", {"--freq", "hourly", "--esco", "ACME"}, "Outage: all 6 units could not reach the mediator", ""},
      {"token_dispatch_batch",
       {"--esco", "ACME"},
       "Outage: the one unit could not reach the mediator",
       "UPDATE homeportal.topups SET status = 'wait_token_push', used_at = NULL, notes = NULL WHERE id = 't1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Fixture f;
    // One hourly metric for ACME's own 6 connected meters.
    f.db.exec("INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'hourly', true)");
    mt::TempDir dir;
    std::string textfile = dir.file("run.prom");
    Env env = f.env();
    env["LOG_FORMAT"] = "json";
    env["METRICS_TEXTFILE"] = textfile;
    auto ok = run(c.program, c.args, env);
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto before = metric_sample(mt::read_file(textfile), "meterops_run_last_success_timestamp_seconds");
    ASSERT_TRUE(before && *before > 0);
    if (*c.reset) f.db.exec(c.reset);

    env["MEDIATOR_SERVER"] = "127.0.0.1:" + std::to_string(mt::free_port());
    env["MEDIATOR_DEADLINE_SECONDS"] = "0.2";
    auto r = run(c.program, c.args, env);
    EXPECT_EQ(r.status, 1) << r.err;
    auto line = mt::log_events(r.err, c.line);
    ASSERT_EQ(line.size(), 1u) << r.err;
    EXPECT_EQ(line[0]["level"], "error");
    EXPECT_TRUE(events_starting(r.err, "Stopping: ").empty()) << r.err;
    json s = last_summary(r.err);
    ASSERT_TRUE(s.is_object()) << r.err;
    EXPECT_EQ(s["exit_status"], 1);
    EXPECT_EQ(s["unreachable"], "mediator");
    EXPECT_EQ(s["succeeded"], 0);
    std::string metrics = mt::read_file(textfile);
    EXPECT_EQ(metric_sample(metrics, "meterops_run_exit_status"), 1.0) << metrics;
    EXPECT_EQ(metric_sample(metrics, "meterops_run_last_success_timestamp_seconds"), before) << metrics;
  }
}
