// How fleet runs end, seen from outside: the "run summary" record on every
// way out, the metrics textfile read by Prometheus's own parser, pushes to a
// real Pushgateway, dry runs that leave the database and the meters alone,
// and shards that split the demo fleet exactly.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "fleet_ops_fixture.hpp"
#include "support/fake_machines.hpp"

namespace {

// The last log record, which must be the summary.
json summary_of(const mt::ProcessResult& r) {
  auto lines = mt::json_log_lines(r.err);
  if (lines.empty() || lines.back().value("event", "") != "run summary") {
    ADD_FAILURE() << "the last log line is not the run summary:\n" << r.err;
    return json::object();
  }
  return lines.back();
}

Env json_env(Fixture& f, Env more = {}) {
  Env env = f.env();
  env["LOG_FORMAT"] = "json";
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

// Every serial the simulator saw in journal entries [from, end).
std::set<std::string> serials_since(const mt::MediatorSim& sim, std::size_t from) {
  std::set<std::string> out;
  auto journal = sim.journal();
  for (std::size_t i = from; i < journal.size(); ++i) out.insert(journal[i].value("serial", ""));
  return out;
}

const char* kMetrics =
    "INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('EnergyTotalsSyncer', 'hourly', true);";

// The S1 meter refuses every call.
json failing_s1() { return {{"S1", {{"fail", {{"operation", "*"}, {"status", "FAILED_PRECONDITION"}}}}}}; }

// The value of the one sample of `metric` in `text` whose labels include
// every one of `labels`; NaN when there is none, or more than one.
double sample(const std::string& text, const std::string& metric,
              const std::vector<std::pair<std::string, std::string>>& labels) {
  double found = std::nan("");
  int matches = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(metric + "{", 0) != 0) continue;
    auto close = line.rfind('}');
    std::string label_text = "," + line.substr(metric.size() + 1, close - metric.size() - 1) + ",";
    bool all = true;
    for (const auto& [k, v] : labels) all = all && has(label_text, "," + k + "=\"" + v + "\",");
    if (!all) continue;
    ++matches;
    found = std::stod(line.substr(close + 2));
  }
  return matches == 1 ? found : std::nan("");
}

// A prometheus-pushgateway on a free loopback port for one test. Other
// tests (and other suites) start theirs at the same time: a port taken
// between free_port() and the bind makes ours exit, and then another
// gateway answers there, so a gateway counts only while ours still runs.
struct Pushgateway {
  int port = 0;
  mt::TempDir dir;
  std::unique_ptr<mt::BackgroundProcess> proc;
  Pushgateway() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = mt::free_port();
      // Debian's build keeps groups in /var/lib/prometheus by default, shared
      // by every gateway on the machine: each test keeps its own.
      proc = std::make_unique<mt::BackgroundProcess>(
          "/usr/bin/prometheus-pushgateway",
          std::vector<std::string>{"--web.listen-address=127.0.0.1:" + std::to_string(port),
                                   "--persistence.file=" + dir.file("groups" + std::to_string(attempt))});
      httplib::Client c("127.0.0.1", port);
      for (int i = 0; i < 200 && proc->running(); ++i) {
        auto res = c.Get("/-/ready");
        if (res && res->status == 200 && proc->running()) {
          // Ours, unless ours has just failed its bind: give that a moment to show.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (proc->running()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("prometheus-pushgateway did not come up: " + proc->stderr_text());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string metrics() const {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/metrics");
    return res ? res->body : "";
  }
};

}  // namespace

TEST(RunOutcome, SummaryIsTheLastLineOnEveryWayOut) {
  Fixture f(failing_s1());
  f.db.exec(kMetrics);
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    Env env;
    int status;
    json esco;
    std::size_t items, succeeded, failed;
  };
  const std::vector<Case> cases = {
      // ACME's active connected meters S1..S6; S1 refuses the mediator.
      {"fleet_sync", {"--freq", "hourly", "--esco", "acme"}, {}, 0, "acme", 6, 5, 1},
      {"fleet_sync", {"--freq", "hourly", "--esco", "nobody"}, {}, 10, "nobody", 0, 0, 0},
      {"fleet_sync",
       {"--freq", "hourly"},
       {{"SUPABASE_URL", "postgresql://postgres@127.0.0.1:" + std::to_string(mt::free_port()) + "/x"}},
       1,
       nullptr,
       0,
       0,
       0},
      {"fleet_sync", {"--freq", "hourly"}, {{"FLOWS_ROLE_KEY", std::nullopt}}, 3, nullptr, 0, 0, 0},
      // Pending top-ups t1 (S1, refused) and t4 (S2), then the failed ones:
      // t5 (S5) and t1 again (refused again, still one item).
      {"token_dispatch_batch", {}, {}, 0, nullptr, 3, 2, 1},
      {"credit_mode_sweep", {"--esco", "ACME"}, {}, 0, "ACME", 3, 2, 1},
      // Below their floor with auto top-up: S1 (refused), S5, S6, S9.
      {"wallet_floor_job", {}, {}, 0, nullptr, 4, 3, 1},
  };
  for (const auto& c : cases) {
    auto r = run(c.prog, c.args, json_env(f, c.env));
    ASSERT_EQ(r.status, c.status) << c.prog << " " << r.err;
    auto s = summary_of(r);
    EXPECT_EQ(s["level"], "info");
    std::set<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"timestamp", "level", "logger", "event", "program", "esco", "items",
                                           "succeeded", "failed", "skipped", "duration_seconds", "exit_status"}))
        << s.dump();
    EXPECT_EQ(s["program"], c.prog);
    EXPECT_EQ(s["esco"], c.esco);
    EXPECT_EQ(s["items"], c.items) << c.prog << " " << s.dump();
    EXPECT_EQ(s["succeeded"], c.succeeded) << c.prog;
    EXPECT_EQ(s["failed"], c.failed) << c.prog;
    EXPECT_EQ(s["skipped"], 0);
    EXPECT_GE(s["duration_seconds"].get<double>(), 0.0);
    EXPECT_EQ(s["exit_status"], c.status);
  }
}

TEST(RunOutcome, TextfileReadByPrometheusParser) {
  Fixture f(failing_s1());
  f.db.exec(kMetrics);
  f.db.exec("INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('NoSuchSyncer', 'hourly', true);");
  mt::TempDir dir;
  auto path = dir.file("meterops_fleet_sync.prom");
  auto r = run("fleet_sync", {"--freq", "hourly", "--esco", "ACME"}, json_env(f, {{"METRICS_TEXTFILE", path}}));
  // Every meter failed a metric, and the run still ends with 0: the metrics say it.
  ASSERT_EQ(r.status, 0) << r.err;
  const char* script = R"PY(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        out.append([family.name, family.type, family.documentation != "", s.name, s.labels, s.value])
print(json.dumps(out))
)PY";
  auto parsed = mt::run_process("/usr/bin/python3", {"-c", script, path});
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  std::map<std::string, double> value;
  for (const auto& s : json::parse(parsed.out)) {
    EXPECT_EQ(s[1], "gauge");
    EXPECT_TRUE(s[2].get<bool>()) << s.dump();
    EXPECT_EQ(s[4]["program"], "fleet_sync");
    EXPECT_EQ(s[4]["freq"], "hourly");
    EXPECT_EQ(s[4]["esco"], "ACME");
    EXPECT_EQ(s[4]["shard_index"], "0");
    EXPECT_EQ(s[4]["shard_count"], "1");
    std::string key = s[3].get<std::string>();
    if (s[4].contains("outcome")) key += ":" + s[4]["outcome"].get<std::string>();
    if (s[4].contains("metric")) key += ":" + s[4]["metric"].get<std::string>();
    value[key] = s[5].get<double>();
  }
  EXPECT_EQ(value["meterops_run_items:succeeded"], 0);
  EXPECT_EQ(value["meterops_run_items:failed"], 6);
  EXPECT_EQ(value["meterops_run_items:skipped"], 0);
  EXPECT_EQ(value.count("meterops_run_items:not_started"), 1u);
  EXPECT_EQ(value["meterops_metric_failures:NoSuchSyncer"], 6);
  EXPECT_EQ(value["meterops_metric_failures:EnergyTotalsSyncer"], 1);
  EXPECT_EQ(value["meterops_run_exit_status"], 0);
  EXPECT_GE(value["meterops_run_duration_seconds"], 0);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(value["meterops_run_last_end_timestamp_seconds"], now, 120);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temp file left

  // A run that ends with 10 replaces the file whole.
  auto none = run("fleet_sync", {"--freq", "hourly", "--esco", "nobody"}, json_env(f, {{"METRICS_TEXTFILE", path}}));
  ASSERT_EQ(none.status, 10);
  auto text = mt::read_file(path);
  EXPECT_TRUE(has(
      text,
      R"(meterops_run_exit_status{program="fleet_sync",freq="hourly",esco="nobody",shard_index="0",shard_count="1"} 10)"))
      << text;
  EXPECT_TRUE(has(text, "# TYPE meterops_metric_failures gauge")) << text;
}

TEST(RunOutcome, ShardsPushToTheirOwnPushgatewayGroups) {
  Fixture f;
  f.db.exec(kMetrics);
  Pushgateway gw;
  for (const char* shard : {"0/2", "1/2"}) {
    auto r = run("fleet_sync", {"--freq", "hourly", "--esco", "ACME", "--shard", shard},
                 json_env(f, {{"METRICS_PUSHGATEWAY", gw.url()}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(mt::log_events(r.err, "metrics push failed").empty()) << r.err;
    EXPECT_EQ(summary_of(r)["shard"], shard);
  }
  auto r = run("token_dispatch_batch", {}, json_env(f, {{"METRICS_PUSHGATEWAY", gw.url() + "/"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto text = gw.metrics();
  // Both shards' groups stand side by side, and the whole-fleet group.
  for (const char* index : {"0", "1"}) {
    EXPECT_EQ(sample(text, "meterops_run_exit_status",
                     {{"esco", "ACME"},
                      {"freq", "hourly"},
                      {"job", "fleet_sync"},
                      {"program", "fleet_sync"},
                      {"shard", index},
                      {"shard_index", index},
                      {"shard_count", "2"}}),
              0.0)
        << text;
  }
  EXPECT_EQ(sample(text, "meterops_run_items",
                   {{"esco", "all"},
                    {"job", "token_dispatch_batch"},
                    {"outcome", "succeeded"},
                    {"program", "token_dispatch_batch"},
                    {"shard_index", "0"},
                    {"shard_count", "1"}}),
            3.0)
      << text;
  EXPECT_TRUE(has(text, "# TYPE meterops_run_items gauge"));
}

TEST(RunOutcome, UnreachablePushgatewayIsOneWarning) {
  Fixture f;
  std::string dead = "http://user:push-secret@127.0.0.1:" + std::to_string(mt::free_port());
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{{"--freq", "hourly", "--esco", "ACME"}, 0}, {{"--freq", "hourly", "--esco", "nobody"}, 10}}) {
    auto r = run("fleet_sync", c.args, json_env(f, {{"METRICS_PUSHGATEWAY", dead}}));
    EXPECT_EQ(r.status, c.status) << r.err;
    auto warnings = mt::log_events(r.err, "metrics push failed");
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_EQ(warnings[0]["level"], "warning");
    EXPECT_EQ(summary_of(r)["exit_status"], c.status);
    EXPECT_FALSE(has(r.err, "push-secret")) << r.err;
  }
}

TEST(RunOutcome, MalformedSettingsAndShards) {
  Fixture f;
  expect_cli_cases(
      f, "fleet_sync",
      {
          {{"--freq", "hourly"}, {{"METRICS_TEXTFILE", "/no/such/folder/x.prom"}}, 1, "METRICS_TEXTFILE"},
          {{"--freq", "hourly"}, {{"METRICS_PUSHGATEWAY", "ftp://127.0.0.1:9091"}}, 1, "METRICS_PUSHGATEWAY"},
          {{"--freq", "hourly"}, {{"METRICS_PUSHGATEWAY", "http://"}}, 1, "METRICS_PUSHGATEWAY"},
          {{"--freq", "hourly"}, {{"METRICS_PUSHGATEWAY", "pushgateway:9091"}}, 1, "METRICS_PUSHGATEWAY"},
          {{"--freq", "hourly", "--shard", "2/2"}, {}, 2, "--shard must be I/N"},
          {{"--freq", "hourly", "--shard", "1"}, {}, 2, "--shard must be I/N"},
          {{"--freq", "hourly"}, {{"METRICS_PUSH_TIMEOUT_SECONDS", "0"}}, 1, "METRICS_PUSH_TIMEOUT_SECONDS"},
          {{"--freq", "hourly"}, {{"METRICS_TEXTFILE", "/tmp/{program}_{day}.prom"}}, 1, "METRICS_TEXTFILE"},
      });
  // The shard variables are settings: a malformed pair, or one without the
  // other, is status 1 naming them, after the missing-setting checks, which
  // keep their own statuses.
  expect_cli_cases(f, "fleet_sync",
                   {
                       {{"--freq", "hourly"},
                        {{"JOB_COMPLETION_INDEX", "3"}, {"SHARD_COUNT", "3"}},
                        1,
                        "JOB_COMPLETION_INDEX/SHARD_COUNT"},
                       {{"--freq", "hourly"},
                        {{"JOB_COMPLETION_INDEX", "0"}, {"SHARD_COUNT", "many"}},
                        1,
                        "JOB_COMPLETION_INDEX/SHARD_COUNT"},
                       {{"--freq", "hourly"},
                        {{"JOB_COMPLETION_INDEX", "1"}, {"SHARD_COUNT", std::nullopt}},
                        1,
                        "JOB_COMPLETION_INDEX and SHARD_COUNT must be set together"},
                       {{"--freq", "hourly"},
                        {{"JOB_COMPLETION_INDEX", std::nullopt}, {"SHARD_COUNT", "4"}},
                        1,
                        "JOB_COMPLETION_INDEX and SHARD_COUNT must be set together"},
                       {{"--freq", "hourly"},
                        {{"JOB_COMPLETION_INDEX", "9"}, {"SHARD_COUNT", "x"}, {"FLOWS_ROLE_KEY", std::nullopt}},
                        3,
                        ""},
                       {{"--freq", "hourly"}, {{"JOB_COMPLETION_INDEX", "9"}, {"SUPABASE_URL", std::nullopt}}, 2, ""},
                   });
  expect_cli_cases(f, "token_dispatch_batch",
                   {{{}, {{"JOB_COMPLETION_INDEX", "2"}, {"SHARD_COUNT", "2"}}, 1, "JOB_COMPLETION_INDEX/SHARD_COUNT"},
                    {{}, {{"SHARD_COUNT", "2"}, {"FLOWS_ROLE_KEY", std::nullopt}}, 3, ""}});
  expect_cli_cases(f, "clock_drift_repair",
                   {{{}, {{"JOB_COMPLETION_INDEX", "0"}}, 1, "JOB_COMPLETION_INDEX and SHARD_COUNT"}});
  expect_cli_cases(f, "credit_mode_sweep",
                   {{{"--esco", "ACME"}, {{"SHARD_COUNT", "0"}, {"JOB_COMPLETION_INDEX", "0"}}, 1, "SHARD_COUNT"}});
  expect_cli_cases(f, "token_dispatch_batch", {{{"--shard", "-1/3"}, {}, 2, "--shard must be I/N"}});
  expect_cli_cases(f, "wallet_floor_job",
                   {{{}, {{"METRICS_PUSHGATEWAY", "http://u:pw-secret@"}}, 1, "METRICS_PUSHGATEWAY"}});
  // A refused Pushgateway address never shows its password.
  for (const char* url : {"http://u:pw-secret@", "ftp://u:pw-secret@host:9091"}) {
    auto r = run("fleet_sync", {"--freq", "hourly"}, json_env(f, {{"METRICS_PUSHGATEWAY", url}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has(r.err + r.out, "pw-secret")) << r.err;
  }
}

TEST(RunOutcome, DryRunsChangeNothing) {
  Fixture f;
  f.db.exec("INSERT INTO meter_shadows (id, clock_time_diff_seconds) VALUES ('m1', 45), ('m5', 99), ('m6', 3);");
  mt::FakeMachines fly;
  auto dump = [&] {
    auto r = mt::run_process("/usr/bin/pg_dump", {"--no-owner", f.db.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Newer pg_dump wraps its output in \restrict <random key>; only the key differs.
    std::istringstream in(r.out);
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) out += line + "\n";
    }
    return out;
  };
  const std::string before = dump();
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"token_dispatch_batch",
       {"--dry-run"},
       {"dry run: would push token of topup t1 to meter S1", "dry run: would push token of topup t4 to meter S2",
        "dry run: would push token of topup t5 to meter S5"}},
      {"credit_mode_sweep",
       {"--esco", "ACME", "--dry-run"},
       {"dry run: would switch prepayment off on meter S1", "dry run: would switch prepayment off on meter S5",
        "dry run: would switch prepayment off on meter S7"}},
      {"clock_drift_repair",
       {"--dry-run"},
       {"dry run: would write the clock of meter S1", "dry run: would write the clock of meter S5"}},
  };
  for (const auto& c : cases) {
    auto r = run(
        c.prog, c.args,
        json_env(
            f, {{"FLY_API_TOKEN", "fly-secret"}, {"FLY_API_HOSTNAME", fly.url()}, {"MEDIATOR_APP", "mediators-acme"}}));
    ASSERT_EQ(r.status, 0) << c.prog << " " << r.err;
    std::multiset<std::string> said;
    for (const auto& l : mt::json_log_lines(r.err)) {
      std::string e = l.value("event", "");
      if (e.rfind("dry run:", 0) == 0) {
        said.insert(e);
        EXPECT_EQ(l["level"], "info");
      }
    }
    EXPECT_EQ(said, std::multiset<std::string>(c.lines.begin(), c.lines.end())) << r.err;
    auto s = summary_of(r);
    EXPECT_EQ(s["items"], c.lines.size());
    EXPECT_EQ(s["skipped"], c.lines.size());
    EXPECT_EQ(s["succeeded"], 0);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_FALSE(has(r.err, "fly-secret"));
  }
  EXPECT_TRUE(dump() == before) << "the database changed under a dry run";
  EXPECT_TRUE(f.sim.journal().empty());
  EXPECT_TRUE(fly.requests().empty());
}

TEST(RunOutcome, ShardsSplitTheDemoFleetExactly) {
  mt::TestDatabase db;
  db.exec(mt::read_file(mt::source_path("db/demo_seed.sql")));
  mt::MediatorSim sim;
  Env env = {{"SUPABASE_URL", db.url()},
             {"SUPABASE_ANON_KEY", "anon"},
             {"FLOWS_ROLE_KEY", "flows-secret"},
             {"MEDIATOR_SERVER", sim.address()},
             {"LOG_FORMAT", "json"}};
  auto sync = [&](std::vector<std::string> extra, Env more = {}) {
    std::vector<std::string> args = {"--freq", "daily"};
    args.insert(args.end(), extra.begin(), extra.end());
    Env e = env;
    for (auto& [k, v] : more) e[k] = v;
    std::size_t from = sim.journal().size();
    auto r = run("fleet_sync", args, e);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::pair{serials_since(sim, from), summary_of(r)};
  };
  auto [all, whole] = sync({});
  ASSERT_GT(all.size(), 10u);
  EXPECT_EQ(whole["items"], all.size());
  for (std::uint64_t n = 1; n <= 4; ++n) {
    std::set<std::string> seen;
    std::size_t items = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string label = std::to_string(i) + "/" + std::to_string(n);
      // The last shard comes from an Indexed Job's environment instead of the option.
      auto [serials, summary] =
          i + 1 == n ? sync({}, {{"JOB_COMPLETION_INDEX", std::to_string(i)}, {"SHARD_COUNT", std::to_string(n)}})
                     : sync({"--shard", label});
      EXPECT_EQ(summary["shard"], label);
      items += summary["items"].get<std::size_t>();
      for (const auto& s : serials) EXPECT_TRUE(seen.insert(s).second) << s << " handled twice over " << n << " shards";
    }
    EXPECT_EQ(seen, all) << n << " shards";
    EXPECT_EQ(items, all.size());
  }
}

// The textfile a run writes: only to a regular file (a symlink is followed
// and the file it names replaced), its name filled in from the run's labels,
// and a failed run keeps the time of the last success.
TEST(RunMetrics, TextfileTargetsAndPlaceholders) {
  Fixture f;
  f.db.exec(kMetrics);
  mt::TempDir dir;
  const std::vector<std::string> args = {"--freq", "hourly", "--esco", "acme"};

  // Refused at start, and left as it is: a FIFO, a device, a folder.
  ASSERT_EQ(::mkfifo(dir.file("fifo.prom").c_str(), 0600), 0);
  ASSERT_EQ(::mknod(dir.file("null.prom").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  fs::create_directory(dir.file("folder.prom"));
  for (const char* name : {"fifo.prom", "null.prom", "folder.prom"}) {
    auto r = run("fleet_sync", args, json_env(f, {{"METRICS_TEXTFILE", dir.file(name)}}));
    EXPECT_EQ(r.status, 1) << name << " " << r.err;
    EXPECT_TRUE(has(r.err, "METRICS_TEXTFILE must name a regular file")) << r.err;
  }
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo.prom")));
  EXPECT_TRUE(fs::is_character_file(dir.file("null.prom")));
  EXPECT_TRUE(fs::is_directory(dir.file("folder.prom")));

  // A symlink is followed: the link stays, the file it names is written.
  fs::create_directory(dir.file("real"));
  fs::create_symlink(dir.file("real/m.prom"), dir.file("link.prom"));
  auto linked = run("fleet_sync", args, json_env(f, {{"METRICS_TEXTFILE", dir.file("link.prom")}}));
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(dir.file("link.prom")));
  EXPECT_TRUE(has(mt::read_file(dir.file("real/m.prom")), "meterops_run_exit_status{"));

  // Placeholders: the code as stored (ACME, asked for as acme), the shard index.
  std::string pattern = dir.file("m_{program}_{freq}_{esco}_{shard}.prom");
  for (const char* shard : {"0/2", "1/2"}) {
    std::vector<std::string> sharded = args;
    sharded.insert(sharded.end(), {"--shard", shard});
    auto r = run("fleet_sync", sharded, json_env(f, {{"METRICS_TEXTFILE", pattern}}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const char* index : {"0", "1"}) {
    auto text = mt::read_file(dir.file(std::string("m_fleet_sync_hourly_ACME_") + index + ".prom"));
    EXPECT_EQ(
        sample(text, "meterops_run_exit_status", {{"esco", "ACME"}, {"shard_index", index}, {"shard_count", "2"}}), 0.0)
        << text;
    // Every enabled syncer is there, at 0 when none of its meters failed.
    EXPECT_EQ(sample(text, "meterops_metric_failures", {{"metric", "EnergyTotalsSyncer"}}), 0.0) << text;
    EXPECT_GT(sample(text, "meterops_run_last_success_timestamp_seconds", {}), 0.0) << text;
  }
  // A pattern whose file turns out to be a FIFO: a warning, the run's status stands.
  ASSERT_EQ(::mkfifo(dir.file("p_fleet_sync.prom").c_str(), 0600), 0);
  auto fifo = run("fleet_sync", args, json_env(f, {{"METRICS_TEXTFILE", dir.file("p_{program}.prom")}}));
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(mt::log_events(fifo.err, "metrics textfile not written").size(), 1u) << fifo.err;
  EXPECT_TRUE(fs::is_fifo(dir.file("p_fleet_sync.prom")));
}

// A failed run keeps the time of the last success, in the textfile and in
// a real Pushgateway; a run that never succeeded says 0 in its file.
TEST(RunMetrics, LastSuccessKeptAcrossAFailedRun) {
  Fixture f;
  f.db.exec(kMetrics);
  Pushgateway gw;
  mt::TempDir dir;
  Env metrics = {{"METRICS_TEXTFILE", dir.file("m.prom")}, {"METRICS_PUSHGATEWAY", gw.url()}};
  const std::vector<std::string> args = {"--freq", "hourly", "--esco", "ACME"};
  const std::vector<std::pair<std::string, std::string>> labels = {{"esco", "ACME"}, {"freq", "hourly"}};

  auto never = run("fleet_sync", args,
                   json_env(f, {{"METRICS_TEXTFILE", dir.file("never.prom")}, {"FLOWS_ROLE_KEY", std::nullopt}}));
  ASSERT_EQ(never.status, 3) << never.err;
  EXPECT_EQ(sample(mt::read_file(dir.file("never.prom")), "meterops_run_last_success_timestamp_seconds", labels), 0.0);

  auto ok = run("fleet_sync", args, json_env(f, metrics));
  ASSERT_EQ(ok.status, 0) << ok.err;
  double success = sample(mt::read_file(dir.file("m.prom")), "meterops_run_last_success_timestamp_seconds", labels);
  ASSERT_GT(success, 0.0);
  EXPECT_EQ(sample(gw.metrics(), "meterops_run_last_success_timestamp_seconds", labels), success);

  Env failing = metrics;
  failing["FLOWS_ROLE_KEY"] = std::nullopt;
  auto failed = run("fleet_sync", args, json_env(f, failing));
  ASSERT_EQ(failed.status, 3) << failed.err;
  EXPECT_TRUE(mt::log_events(failed.err, "metrics push failed").empty()) << failed.err;
  for (const std::string& text : {mt::read_file(dir.file("m.prom")), gw.metrics()}) {
    EXPECT_EQ(sample(text, "meterops_run_exit_status", labels), 3.0) << text;
    EXPECT_EQ(sample(text, "meterops_run_last_success_timestamp_seconds", labels), success) << text;
    EXPECT_GT(sample(text, "meterops_run_last_end_timestamp_seconds", labels), success) << text;
  }
}

// Fewer shards than before: shard 0 deletes the groups of the shards that
// no longer exist; the others' groups stay until their shard pushes.
TEST(RunMetrics, StaleShardGroupsDeleted) {
  Fixture f;
  f.db.exec(kMetrics);
  Pushgateway gw;
  auto push = [&](const char* shard) {
    auto r = run("fleet_sync", {"--freq", "hourly", "--esco", "ACME", "--shard", shard},
                 json_env(f, {{"METRICS_PUSHGATEWAY", gw.url()}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(mt::log_events(r.err, "stale shard groups not deleted").empty()) << r.err;
  };
  // Another schedule's group is none of this run's business.
  auto daily = run("fleet_sync", {"--freq", "daily", "--esco", "ACME", "--shard", "3/4"},
                   json_env(f, {{"METRICS_PUSHGATEWAY", gw.url()}}));
  ASSERT_EQ(daily.status, 0) << daily.err;
  for (const char* shard : {"0/4", "1/4", "2/4", "3/4"}) push(shard);
  push("0/2");
  auto text = gw.metrics();
  auto exit_of = [&](const char* freq, const char* index) {
    return sample(text, "meterops_run_exit_status", {{"freq", freq}, {"shard", index}});
  };
  EXPECT_EQ(exit_of("hourly", "0"), 0.0) << text;
  EXPECT_EQ(exit_of("hourly", "1"), 0.0) << text;  // still 1/4's until shard 1/2 pushes
  EXPECT_TRUE(std::isnan(exit_of("hourly", "2"))) << text;
  EXPECT_TRUE(std::isnan(exit_of("hourly", "3"))) << text;
  EXPECT_EQ(exit_of("daily", "3"), 0.0) << text;
}

// A Pushgateway that takes the connection and never answers costs the run
// its push time-out, not the database's.
TEST(RunMetrics, SilentPushgatewayEndsWithinThePushTimeOut) {
  Fixture f;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections complete in the backlog, never accepted
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  mt::ProcessOptions o;
  o.env = {{"LOG_FORMAT", "json"}, {"MAX_PARALLEL_JOBS", std::nullopt}};
  for (auto& [k, v] : f.env()) o.env[k] = v;
  o.env["METRICS_PUSHGATEWAY"] = url;
  o.env["METRICS_PUSH_TIMEOUT_SECONDS"] = "1";
  o.env["SUPABASE_TIMEOUT_SECONDS"] = "300";
  o.timeout = std::chrono::seconds(60);
  auto r = mt::run_process(mt::bin_path("wallet_floor_job"), {}, o);
  ::close(listener);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mt::log_events(r.err, "metrics push failed").size(), 1u) << r.err;
  EXPECT_EQ(summary_of(r)["exit_status"], 0);
}

// The summary is written at any LOG_LEVEL, and a run refused for a
// malformed setting still writes it and its metrics.
TEST(RunMetrics, SummaryWhateverTheLogLevelAndOnAMalformedSetting) {
  Fixture f;
  mt::TempDir dir;
  auto quiet = run("wallet_floor_job", {}, json_env(f, {{"LOG_LEVEL", "warning"}}));
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  auto lines = mt::json_log_lines(quiet.err);
  ASSERT_FALSE(lines.empty()) << quiet.err;
  EXPECT_EQ(lines.back().value("event", ""), "run summary");
  for (const auto& line : lines) EXPECT_NE(line.value("level", ""), "debug");
  std::size_t calls_before = f.sim.journal().size();

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string variable, value;
  };
  for (const Case& c :
       std::vector<Case>{{"fleet_sync", {"--freq", "daily", "--esco", "ACME"}, "MAX_PARALLEL_JOBS", "abc"},
                         {"token_dispatch_batch", {}, "OUTAGE_LIMIT", "0"},
                         {"wallet_floor_job", {}, "SUPABASE_TIMEOUT_SECONDS", "soon"}}) {
    SCOPED_TRACE(c.program);
    std::string file = dir.file(c.program + ".prom");
    auto r = run(c.program, c.args, json_env(f, {{c.variable, c.value}, {"METRICS_TEXTFILE", file}}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, c.variable)) << r.err;
    EXPECT_EQ(summary_of(r)["exit_status"], 1);
    EXPECT_EQ(sample(mt::read_file(file), "meterops_run_exit_status", {{"program", c.program}}), 1.0);
  }
  EXPECT_EQ(sample(mt::read_file(dir.file("fleet_sync.prom")), "meterops_run_exit_status", {{"freq", "daily"}}), 1.0);
  EXPECT_EQ(f.sim.journal().size(), calls_before) << "a run refused at start called a mediator";
}

// The alert rules and the dashboard name only metrics that real runs write:
// the textfiles of a fleet_sync run, a token run and a reconcile run, one
// file each through the placeholders, checked by the same script an
// operator runs.
TEST(RunMetrics, AlertsAndDashboardNameOnlyRealMetrics) {
  if (mt::run_process("/bin/sh", {"-c", "command -v promtool"}).status != 0) {
    FAIL() << "promtool is not installed (scripts/setup installs it)";
  }
  Fixture f(failing_s1());
  f.db.exec(kMetrics);
  mt::TempDir dir;
  Env metrics = {{"METRICS_TEXTFILE", dir.file("meterops_{program}_{freq}_{esco}_{shard}.prom")}};
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"fleet_sync", {"--freq", "hourly", "--esco", "ACME"}},
           {"token_dispatch_batch", {}},
           {"token_dispatch_batch", {"--reconcile"}}}) {
    auto r = run(program, args, json_env(f, metrics));
    ASSERT_EQ(r.status, 0) << program << " " << r.err;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"meterops_fleet_sync_hourly_ACME_0.prom",
                                             "meterops_token_dispatch_batch__all_0.prom",
                                             "meterops_token_dispatch_batch_reconcile__all_0.prom"}));
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(300);
  auto check = mt::run_process(mt::source_path("scripts/check-monitoring"), {dir.path()}, o);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}
