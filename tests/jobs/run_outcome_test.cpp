// The pieces of a run's ending that need no process: the shard hash and
// its parsing, the exposition text, the Pushgateway group URL, the atomic
// textfile write.
#include <gtest/gtest.h>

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
  f.esco = "A\"c\\me\nX";
  f.shard = jobs::Shard{1, 3};
  f.items = 4;
  f.succeeded = 2;
  f.failed = 1;
  f.skipped = 1;
  f.exit_status = 0;
  f.metric_failures = std::map<std::string, std::size_t>{{"TariffStateSyncer", 2}};
  auto text = jobs::metrics_text(f);
  const std::string labels = R"(program="fleet_sync",esco="A\"c\\me\nX",shard="1/3")";
  EXPECT_NE(text.find("meterops_run_items{" + labels + R"(,outcome="failed"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(meterops_metric_failures{)" + labels + R"(,metric="TariffStateSyncer"} 2)"),
            std::string::npos);
  for (const char* name : {"meterops_run_items", "meterops_run_duration_seconds", "meterops_run_exit_status",
                           "meterops_run_last_end_timestamp_seconds", "meterops_metric_failures"}) {
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
  }
}

TEST(RunOutcome, PushgatewayGroups) {
  jobs::RunFacts f;
  f.program = "token_dispatch_batch";
  struct Case {
    std::optional<std::string> esco;
    std::optional<jobs::Shard> shard;
    std::string url;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "http://pg:9091/metrics/job/token_dispatch_batch/esco/all"},
      {"ACME", std::nullopt, "http://pg:9091/metrics/job/token_dispatch_batch/esco/ACME"},
      // "0/2" -> MC8y; a code with a slash goes base64url as well.
      {"ACME", jobs::Shard{0, 2}, "http://pg:9091/metrics/job/token_dispatch_batch/esco/ACME/shard@base64/MC8y"},
      {"a/b?", std::nullopt, "http://pg:9091/metrics/job/token_dispatch_batch/esco@base64/YS9iPw"},
  };
  for (const auto& c : cases) {
    f.esco = c.esco;
    f.shard = c.shard;
    EXPECT_EQ(jobs::pushgateway_url("http://pg:9091/", f), c.url);
  }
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
