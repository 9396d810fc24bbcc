// The pieces of a run's ending that need no process: the shard hash and
// its parsing, the exposition text, the Pushgateway group URL, the atomic
// textfile write.
#include <gtest/gtest.h>

#include <set>

#include <signal.h>

#include <filesystem>

#include "jobs/run_metrics.hpp"
#include "jobs/run_outcome.hpp"
#include "jobs/run_stop.hpp"
#include "jobs/shard.hpp"
#include "support/process.hpp"
#include "util/files.hpp"
#include "util/program.hpp"

using namespace meterops;
namespace mt = meterops::testing;

TEST(RunOutcome, Fnv1a64KnownValues) {
  // Published FNV-1a 64 test vectors: the hash must never drift, or a fleet
  // split across machines running different builds would miss meters.
  EXPECT_EQ(jobs::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(jobs::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(jobs::fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(RunOutcome, ShardsCoverEverySerialOnce) {
  for (std::uint64_t n = 1; n <= 5; ++n) {
    for (int s = 0; s < 200; ++s) {
      std::string serial = "SN" + std::to_string(1000 + s);
      int owners = 0;
      for (std::uint64_t i = 0; i < n; ++i) owners += jobs::Shard{i, n}.holds(serial) ? 1 : 0;
      EXPECT_EQ(owners, 1) << serial << " over " << n;
    }
  }
}

TEST(RunOutcome, ShardTextAcceptedAndRefused) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shard;
  };
  const std::vector<Case> cases = {
      {"0/1", std::pair<std::uint64_t, std::uint64_t>{0, 1}},
      {"3/4", std::pair<std::uint64_t, std::uint64_t>{3, 4}},
      {"4/4", {}},
      {"0/0", {}},
      {"-1/4", {}},
      {"1", {}},
      {"a/b", {}},
      {"1/4/2", {}},
      {" 1/4", {}},
      {"1/", {}},
      {"/4", {}},
      {"", {}},
      {"99999999999999999999/3", {}},
      {"+1/4", {}},
  };
  for (const auto& c : cases) {
    if (c.shard) {
      auto s = jobs::parse_shard(c.text);
      EXPECT_EQ(s.index, c.shard->first) << c.text;
      EXPECT_EQ(s.count, c.shard->second) << c.text;
      EXPECT_EQ(s.label(), c.text);
    } else {
      EXPECT_THROW(jobs::parse_shard(c.text), util::UsageError) << c.text;
    }
  }
}

TEST(RunOutcome, ExpositionEscapesLabelsAndCarriesShard) {
  jobs::RunFacts f;
  f.program = "fleet_sync";
  f.freq = "hourly";
  f.esco = "A\"c\\me\nX";
  f.shard = jobs::Shard{1, 3};
  f.items = 6;
  f.succeeded = 2;
  f.failed = 1;
  f.skipped = 3;
  f.not_started = 2;
  f.exit_status = 0;
  f.last_success_timestamp_seconds = 1700000000.5;
  f.metric_failures = std::map<std::string, std::size_t>{{"TariffStateSyncer", 2}, {"EnergyTotalsSyncer", 0}};
  auto text = jobs::metrics_text(f);
  const std::string labels = R"(program="fleet_sync",freq="hourly",esco="A\"c\\me\nX",shard_index="1",shard_count="3")";
  // The four outcomes add up to the items: the not started are not skipped twice.
  for (auto [outcome, n] : {std::pair{"succeeded", 2}, {"failed", 1}, {"skipped", 1}, {"not_started", 2}}) {
    EXPECT_NE(text.find("meterops_run_items{" + labels + ",outcome=\"" + outcome + "\"} " + std::to_string(n) + "\n"),
              std::string::npos)
        << outcome << "\n"
        << text;
  }
  EXPECT_NE(text.find(R"(meterops_metric_failures{)" + labels + R"(,metric="TariffStateSyncer"} 2)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(meterops_metric_failures{)" + labels + R"(,metric="EnergyTotalsSyncer"} 0)"),
            std::string::npos);
  EXPECT_NE(text.find("meterops_run_last_success_timestamp_seconds{" + labels + "} 1700000000.5\n"), std::string::npos)
      << text;
  for (const char* name : {"meterops_run_items", "meterops_run_duration_seconds", "meterops_run_exit_status",
                           "meterops_run_last_end_timestamp_seconds", "meterops_run_last_success_timestamp_seconds",
                           "meterops_metric_failures"}) {
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
  }
  // Unsharded and whole-fleet: shard 0 of 1, esco "all"; a failed push leaves the last success out.
  f.shard.reset();
  f.esco.reset();
  f.last_success_timestamp_seconds.reset();
  text = jobs::metrics_text(f);
  EXPECT_NE(text.find(R"(meterops_run_exit_status{program="fleet_sync",freq="hourly",esco="all",shard_index="0",)"
                      R"(shard_count="1"} 0)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("meterops_run_last_success_timestamp_seconds"), std::string::npos);
  // The previous file's value is found by the run's own labels only.
  f.last_success_timestamp_seconds = 1234.25;
  std::string earlier = jobs::metrics_text(f);
  EXPECT_EQ(jobs::previous_last_success(earlier, f), 1234.25);
  auto other = f;
  other.freq = "daily";
  EXPECT_EQ(jobs::previous_last_success(earlier, other), std::nullopt);
  EXPECT_EQ(jobs::previous_last_success("garbage\nmeterops_run_last_success_timestamp_seconds{x} 5\n", f),
            std::nullopt);
}

TEST(RunOutcome, PushgatewayGroups) {
  jobs::RunFacts f;
  f.program = "token_dispatch_batch";
  struct Case {
    std::string freq;
    std::optional<std::string> esco;
    std::optional<jobs::Shard> shard;
    std::string url;
  };
  const std::string base = "http://pg:9091/metrics/job/";
  const std::vector<Case> cases = {
      // An empty freq is "=" in base64 form, as the Pushgateway reads it.
      {"", std::nullopt, std::nullopt, base + "token_dispatch_batch/freq@base64/=/esco/all/shard/0"},
      {"", "ACME", std::nullopt, base + "token_dispatch_batch/freq@base64/=/esco/ACME/shard/0"},
      {"hourly", "ACME", jobs::Shard{1, 2}, base + "token_dispatch_batch/freq/hourly/esco/ACME/shard/1"},
      {"daily", "ACME", jobs::Shard{1, 2}, base + "token_dispatch_batch/freq/daily/esco/ACME/shard/1"},
      // A code with a slash goes base64url.
      {"", "a/b?", std::nullopt, base + "token_dispatch_batch/freq@base64/=/esco@base64/YS9iPw/shard/0"},
  };
  std::set<std::string> urls;
  for (const auto& c : cases) {
    f.freq = c.freq;
    f.esco = c.esco;
    f.shard = c.shard;
    auto url = jobs::pushgateway_url("http://pg:9091/", f);
    EXPECT_EQ(url, c.url);
    urls.insert(url);
  }
  EXPECT_EQ(urls.size(), cases.size());  // no two schedules or shards share a group
}

TEST(RunOutcome, TextfilePlaceholders) {
  jobs::RunFacts f;
  f.program = "fleet_sync";
  f.freq = "12hourly";
  f.esco = "../N/E";
  f.shard = jobs::Shard{2, 4};
  EXPECT_EQ(jobs::textfile_path("/t/meterops_{program}_{freq}_{esco}_{shard}.prom", f),
            "/t/meterops_fleet_sync_12hourly_.._N_E_2.prom");
  f.esco = "..";
  f.shard.reset();
  EXPECT_EQ(jobs::textfile_path("/t/{esco}/{program}{shard}.prom", f), "/t/_/fleet_sync0.prom");
  f.esco.reset();
  f.freq.clear();
  EXPECT_EQ(jobs::textfile_path("{esco}-{freq}-{x}.prom", f), "all--{x}.prom");
}

TEST(RunOutcome, TextfileReplacedWholeAndNoTempLeft) {
  mt::TempDir dir;
  auto path = dir.file("meterops.prom");
  mt::write_file(path, "old\n");
  util::write_atomically(path, "new text\n");
  EXPECT_EQ(mt::read_file(path), "new text\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_THROW(util::write_atomically(dir.file("missing/x.prom"), "x"), util::GeneralError);
}

// A stop signal whose run then ends at once still gets its "Stop requested"
// line, once and before the summary: the line is not left to a thread the
// ending process may never give a turn.
TEST(RunOutcome, StopLineBeforeTheSummaryWhenTheRunEndsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    util::LogCapture cap;
    CLI::App app{"test program"};
    jobs::RunFrame frame("test_program");
    frame.graceful_stop = true;
    char name[] = "test_program";
    char* argv[] = {name, nullptr};
    jobs::fleet_program_main(app, 1, argv, frame, [] {
      ::raise(SIGTERM);
      return 0;
    });
    // What the watcher thread may still write comes in while the test looks.
    auto records = cap.records();
    jobs::reset_stop();
    std::vector<std::string> events;
    for (const auto& r : records) {
      if (r.event == "run summary" || r.event.rfind("Stop requested", 0) == 0) events.push_back(r.event);
    }
    ASSERT_EQ(events, (std::vector<std::string>{"Stop requested; finishing 0 units in progress", "run summary"}));
  }
}
