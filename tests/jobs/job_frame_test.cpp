// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "jobs/job_frame.hpp"

#include <atomic>

#include <cstdlib>
#include <thread>
#include <set>
#include <mutex>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "jobs/clock_drift_repair.hpp"
#include "jobs/credit_mode_sweep.hpp"
#include "jobs/fleet_main.hpp"
#include "jobs/fleet_sync.hpp"
#include "jobs/token_dispatch_batch.hpp"
#include "jobs/util.hpp"
#include "jobs/run_outcome.hpp"
#include "jobs/wallet_floor_job.hpp"
#include "support/pg.hpp"
#include "util/errors.hpp"
#include "engine/outage.hpp"
#include "util/program.hpp"

using namespace meterops;

TEST(JobFrame, EscoCodesMatchLiterallyIgnoringCase) {
  meterops::testing::TestDatabase db;
  db.exec(
      "INSERT INTO escos (id, code) VALUES ('e1', 'ACME'), ('e2', 'a_me'), ('e3', '50%off'), ('e4', 'back\\slash')");
  auto client = util::supa_client(db.url(), "k", "r");
  auto ids = [&](const std::string& code) {
    std::string out;
    for (const auto& r : jobs::find_escos(client, code)) out += r["id"].get<std::string>();
    return out;
  };
  EXPECT_EQ(ids("acme"), "e1");
  EXPECT_EQ(ids("A_ME"), "e2");
  EXPECT_EQ(ids("%"), "");
  EXPECT_EQ(ids("_"), "");
  EXPECT_EQ(ids("50%OFF"), "e3");
  EXPECT_EQ(ids("back\\slash"), "e4");
  EXPECT_THROW(ids("ac*"), util::UsageError);
}

TEST(JobFrame, EnvironmentCheckStopsAtTheFirstMissingSetting) {
  util::LogCapture cap;
  auto log = util::get_logger("tests.job_frame", __FILE__);
  setenv("JF_A", "x", 1);
  setenv("JF_B", "", 1);
  unsetenv("JF_C");
  const std::vector<jobs::EnvCheck> checks = {
      {{"JF_A"}, "A missing", 2}, {{"JF_A", "JF_B"}, "B missing", 3}, {{"JF_C"}, "C missing", 4}};
  try {
    jobs::check_environment(log, checks);
    ADD_FAILURE();
  } catch (const util::ExitRequest& x) {
    EXPECT_EQ(x.status, 3);
  }
  EXPECT_TRUE(cap.contains("B missing", util::Level::error));
  EXPECT_FALSE(cap.contains("C missing"));
  jobs::handle_supabase_faliure(log, util::ConnectError("database unreachable"));
  auto recs = cap.find("supabase connection failure", util::Level::error);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields["error"], "ConnectError: database unreachable");
}

// A job handed a settings value without what its environment check required
// (a caller that built the settings by hand) names the missing setting
// instead of reading an empty value.
TEST(JobFrame, SettingsWithoutWhatTheCheckRequiredNameTheSetting) {
  for (const char* v : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY",
                        "MEDIATOR_SERVER", "FLY_REGION", "FLY_API_TOKEN"}) {
    setenv(v, "set-in-the-environment", 1);
  }
  std::ostringstream out;
  const std::vector<std::pair<std::string, std::function<void()>>> jobs_built = {
      {"token_dispatch_batch", [] { jobs::TokenDispatchBatchJob job(jobs::TokenDispatchSettings{}); }},
      {"credit_mode_sweep", [] { jobs::CreditModeSweepAllJob job(jobs::CreditModeSweepSettings{}, "ACME"); }},
      {"wallet_floor_job", [&] { jobs::WalletFloorJob job(jobs::WalletFloorSettings{}, out); }},
      {"fleet_sync", [] { jobs::FleetSyncJob job(jobs::FleetSyncSettings{}); }},
      {"clock_drift_repair", [] { jobs::ClockDriftRepairJob job(jobs::ClockDriftSettings{}, "ACME"); }},
  };
  for (const auto& [name, build] : jobs_built) {
    util::LogCapture cap;
    try {
      build();
      ADD_FAILURE() << name << " ran without its settings";
    } catch (const util::ExitRequest& x) {
      ADD_FAILURE() << name << " exit " << x.status;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("the job's settings lack "), std::string::npos) << name << ": " << e.what();
    }
  }
  for (const char* v : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY",
                        "MEDIATOR_SERVER", "FLY_REGION", "FLY_API_TOKEN"}) {
    unsetenv(v);
  }
}

// A fleet job in miniature: a fake unit of work through the one run loop,
// so the loop is proved on its own, apart from any job's queries.
namespace {

struct Item {
  std::string serial;
  int outcome;  // 1 succeeds, 0 fails, -1 throws
};

std::vector<Item> fleet_of(int n) {
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) items.push_back({"SN" + std::to_string(i), i % 7 == 3 ? -1 : i % 3 == 0 ? 0 : 1});
  return items;
}

jobs::UnitsDone run_example(std::vector<Item> items, const jobs::RunOptions& run, std::atomic<int>& ran,
                            std::function<void(const std::exception&)> on_escaped = nullptr) {
  auto log = util::get_logger("tests.example_job", __FILE__);
  return jobs::run_units(
      std::move(items), {log, run, 4, true, std::move(on_escaped)}, [](const Item& i) { return i.serial; },
      [](const Item& i) { return "touch meter " + i.serial; },
      [&](const Item& i) {
        ++ran;
        if (i.outcome < 0) throw util::GeneralError("unit of " + i.serial + " broke");
        return i.outcome == 1;
      });
}

}  // namespace

TEST(RunUnits, CountsEveryUnitInItemOrder) {
  jobs::run_tally().reset();
  std::atomic<int> ran{0};
  auto items = fleet_of(6);  // outcomes 0 1 1 0 1 1: no escape
  items[3].outcome = 0;
  auto done = run_example(items, {}, ran);
  EXPECT_EQ(ran, 6);
  EXPECT_FALSE(done.dry_run);
  EXPECT_EQ(done.items, 6u);
  EXPECT_EQ(done.succeeded, 4u);
  EXPECT_EQ(done.results, (std::vector<bool>{false, true, true, false, true, true}));
  EXPECT_EQ(jobs::run_tally().items(), 6u);
  EXPECT_EQ(jobs::run_tally().succeeded_count(), 4u);
  EXPECT_EQ(jobs::run_tally().failed_count(), 2u);
}

TEST(RunUnits, AtMostWorkersAtOnceOnNoMoreWorkerThreadsThanUnits) {
  auto log = util::get_logger("tests.example_job", __FILE__);
  struct Case {
    int units;
    std::size_t workers;
    int most_at_once;  // never more; with `units` waiting for each other, exactly this many
  };
  for (const Case c : {Case{40, 4, 4}, Case{3, 30, 3}}) {
    SCOPED_TRACE(c.units);
    jobs::run_tally().reset();
    std::atomic<int> running{0}, peak{0};
    std::mutex seen_mu;
    std::set<std::thread::id> unit_threads;  // the threads units ran on (the run's own helpers aside)
    std::vector<Item> items;
    for (int i = 0; i < c.units; ++i) items.push_back({"SN" + std::to_string(i), 1});
    auto done = jobs::run_units(
        std::move(items), {log, jobs::RunOptions{}, c.workers, false}, [](const Item& i) { return i.serial; },
        [](const Item& i) { return i.serial; },
        [&](const Item&) {
          int now = ++running;
          for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
          }
          // Bounded: waits until the pool is full, so the peak shows it.
          for (int i = 0; i < 2500 && running.load() < c.most_at_once && peak.load() < c.most_at_once; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          {
            std::lock_guard lock(seen_mu);
            unit_threads.insert(std::this_thread::get_id());
          }
          --running;
          return true;
        });
    EXPECT_EQ(done.succeeded, static_cast<std::size_t>(c.units));
    EXPECT_EQ(peak.load(), c.most_at_once);
    EXPECT_EQ(unit_threads.size(), static_cast<std::size_t>(c.most_at_once));
  }
}

TEST(RunUnits, ShardsSplitTheItemsExactlyOnce) {
  auto items = fleet_of(40);
  for (auto& i : items) i.outcome = 1;
  std::size_t covered = 0;
  for (std::uint64_t index = 0; index < 3; ++index) {
    jobs::run_tally().reset();
    util::LogCapture cap;
    std::atomic<int> ran{0};
    auto done = run_example(items, {.shard = jobs::Shard{index, 3}}, ran);
    covered += done.items;
    EXPECT_EQ(static_cast<std::size_t>(ran), done.items);
    EXPECT_EQ(jobs::run_tally().items(), done.items);
    EXPECT_TRUE(cap.contains("shard " + std::to_string(index) + "/3 keeps " + std::to_string(done.items) + " of 40"));
  }
  EXPECT_EQ(covered, 40u);
}

TEST(RunUnits, DryRunDescribesAndRunsNothing) {
  jobs::run_tally().reset();
  util::LogCapture cap;
  std::atomic<int> ran{0};
  auto done = run_example(fleet_of(5), {.dry_run = true}, ran);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(done.dry_run);
  EXPECT_EQ(done.succeeded, 0u);
  EXPECT_EQ(jobs::run_tally().skipped_count(), 5u);
  EXPECT_EQ(jobs::run_tally().items(), 5u);
  EXPECT_TRUE(cap.contains("dry run: would touch meter SN4"));
}

TEST(RunUnits, EscapedErrorsRethrownAfterEveryUnitOrCountedAsFailures) {
  // Rethrown: every unit still runs, then the first escape in item order.
  jobs::run_tally().reset();
  std::atomic<int> ran{0};
  try {
    run_example(fleet_of(20), {}, ran);  // units 3, 10 and 17 throw
    ADD_FAILURE() << "the escaped error was swallowed";
  } catch (const util::GeneralError& e) {
    EXPECT_STREQ(e.what(), "unit of SN3 broke");
  }
  EXPECT_EQ(ran, 20);
  // Counted: each escape handed over in item order, its unit failed.
  jobs::run_tally().reset();
  ran = 0;
  std::vector<std::string> seen;
  auto done = run_example(fleet_of(20), {}, ran, [&](const std::exception& e) { seen.push_back(e.what()); });
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(seen, (std::vector<std::string>{"unit of SN3 broke", "unit of SN10 broke", "unit of SN17 broke"}));
  EXPECT_FALSE(done.results[3]);
  EXPECT_EQ(jobs::run_tally().succeeded_count() + jobs::run_tally().failed_count(), 20u);
  EXPECT_EQ(done.succeeded, jobs::run_tally().succeeded_count());
}

namespace {

// A unit's outcome in a run of the outage table: what it notes, and whether
// it succeeds, fails or throws.
struct Noted {
  util::Unreachable service;
  int outcome;  // 1 succeeds, 0 fails, -1 throws
};

// Runs `units` through the loop (OUTAGE_LIMIT default 20: never reached);
// true when the loop ended the run with ExitRequest{1}.
bool run_noted(const std::vector<Noted>& units, bool counted_escapes = false) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < units.size(); ++i) items.push_back({"SN" + std::to_string(i), 0});
  auto log = util::get_logger("tests.outage_job", __FILE__);
  jobs::RunOptions run;
  std::function<void(const std::exception&)> on_escaped = nullptr;
  if (counted_escapes) on_escaped = [](const std::exception&) {};
  try {
    jobs::run_units(
        std::move(items), {log, run, 2, false, on_escaped}, [](const Item& i) { return i.serial; },
        [](const Item& i) { return "touch meter " + i.serial; },
        [&](const Item& i) {
          const Noted& u = units[std::stoul(i.serial.substr(2))];
          if (u.service != util::Unreachable::none) util::note_unreachable(u.service);
          if (u.outcome < 0) throw util::GeneralError("lookup for " + i.serial + " failed");
          return u.outcome == 1;
        });
  } catch (const util::ExitRequest& x) {
    EXPECT_EQ(x.status, 1);
    return true;
  }
  return false;
}

}  // namespace

// The run as a whole is an outage when every unit that ran failed without
// reaching its service, below the outage limit too; escaped errors of such
// units end the run in the loop, everything else is judged at the run's end
// over all of its loops (token_dispatch_batch's two passes are one run).
TEST(RunUnits, EveryUnitUnreachableIsAnOutageOfTheWholeRun) {
  using U = util::Unreachable;
  struct Case {
    const char* name;
    std::vector<std::vector<Noted>> passes;
    bool counted_escapes;
    bool loop_ends_run;        // the last pass threw ExitRequest{1}
    std::optional<U> verdict;  // every_unit_unreachable at the end
    const char* line;          // the outage line, "" for none
  };
  const Case cases[] = {
      {"mediator down for three meters",
       {{{U::mediator, 0}, {U::mediator, 0}, {U::mediator, 0}}},
       false,
       false,
       U::mediator,
       ""},
      {"platform lookups escaping",
       {{{U::platform, -1}, {U::platform, -1}, {U::platform, -1}}},
       false,
       true,
       U::platform,
       "Outage: all 3 units could not reach the platform"},
      {"one lookup escaping",
       {{{U::platform, -1}}},
       false,
       true,
       U::platform,
       "Outage: the one unit could not reach the platform"},
      {"escapes counted by the job", {{{U::database, -1}, {U::database, 0}}}, true, false, U::database, ""},
      {"one meter reached its service",
       {{{U::mediator, 0}, {U::none, 0}, {U::mediator, 0}}},
       false,
       false,
       std::nullopt,
       ""},
      {"one meter succeeded", {{{U::mediator, 0}, {U::mediator, 1}}}, false, false, std::nullopt, ""},
      {"most noted service named",
       {{{U::mediator, 0}, {U::database, 0}, {U::database, 0}}},
       false,
       false,
       U::database,
       ""},
      {"second pass got through", {{{U::mediator, 0}}, {{U::none, 1}}}, false, false, std::nullopt, ""},
      {"both passes unreachable",
       {{{U::mediator, 0}}, {{U::mediator, 0}, {U::mediator, 0}}},
       false,
       false,
       U::mediator,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::run_tally().reset();
    util::LogCapture cap;
    bool ended = false;
    for (const auto& pass : c.passes) ended = run_noted(pass, c.counted_escapes);
    EXPECT_EQ(ended, c.loop_ends_run);
    EXPECT_EQ(jobs::run_tally().every_unit_unreachable(), c.verdict);
    std::size_t outage_lines = 0;
    for (const auto& r : cap.records()) outage_lines += r.event.rfind("Outage: ", 0) == 0;
    EXPECT_EQ(outage_lines, std::string(c.line).empty() ? 0u : 1u);
    if (*c.line) {
      EXPECT_TRUE(cap.contains(c.line, util::Level::error));
      EXPECT_EQ(jobs::run_tally().outage(), c.verdict);
      // The escapes are that outage: logged and counted, not rethrown.
      EXPECT_EQ(jobs::run_tally().failed_count(), c.passes.back().size());
    } else {
      EXPECT_EQ(jobs::run_tally().outage(), std::nullopt);
    }
  }
  // Escapes from units that did reach their service still end the run as
  // an error of their own.
  jobs::run_tally().reset();
  EXPECT_THROW(run_noted({{util::Unreachable::platform, -1}, {util::Unreachable::none, -1}}), util::GeneralError);
}

// Passes that may take a unit again (the token job's retry pass) name their
// units: the run counts each once, with its last outcome, while each pass
// still reports its own units.
TEST(RunUnits, KeyedPassesCountAUnitOnceWithItsLastOutcome) {
  struct Case {
    const char* what;
    std::vector<std::vector<Item>> passes;
    bool dry_run;
    std::size_t items, succeeded, failed, skipped;
  };
  const std::vector<Case> cases = {
      {"failed, then pushed by the retry", {{{"A", 0}, {"B", 1}}, {{"A", 1}, {"C", 1}}}, false, 3, 3, 0, 0},
      {"failed in both passes", {{{"A", 0}, {"B", 1}}, {{"A", 0}, {"C", 1}}}, false, 3, 2, 1, 0},
      {"no unit taken twice", {{{"A", 1}}, {{"B", 0}}}, false, 2, 1, 1, 0},
      {"escaped, then pushed", {{{"A", -1}, {"B", 1}}, {{"A", 1}}}, false, 2, 2, 0, 0},
      {"dry run", {{{"A", 1}}, {{"A", 1}, {"B", 1}}}, true, 2, 0, 0, 2},
  };
  auto log = util::get_logger("tests.example_job", __FILE__);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobs::run_tally().reset();
    jobs::RunOptions run;
    run.dry_run = c.dry_run;
    for (const auto& pass : c.passes) {
      auto done = jobs::run_units(
          pass, {log, run, 2, false, [](const std::exception&) {}}, [](const Item& i) { return i.serial; },
          [](const Item& i) { return "touch meter " + i.serial; },
          [](const Item& i) {
            if (i.outcome < 0) throw util::GeneralError("unit of " + i.serial + " broke");
            return i.outcome == 1;
          },
          [](const Item& i) { return i.serial; });
      EXPECT_EQ(done.items, pass.size());  // the pass's own count
    }
    const auto& t = jobs::run_tally();
    EXPECT_EQ(t.items(), c.items);
    EXPECT_EQ(t.succeeded_count(), c.succeeded);
    EXPECT_EQ(t.failed_count(), c.failed);
    EXPECT_EQ(t.skipped_count(), c.skipped);
  }
  jobs::run_tally().reset();
}

// Each fleet program's option wiring, run in-process: usage errors end with
// 2, and the checks on --esco and --shard hold in every program that takes them.
TEST(FleetMain, OptionWiringOfEveryProgram) {
  using Main = int (*)(int, char**);
  const std::vector<std::tuple<const char*, Main, std::vector<std::string>>> cases = {
      {"fleet_sync", jobs::fleet_sync_main, {"--freq", "weekly"}},
      {"fleet_sync", jobs::fleet_sync_main, {"--freq", "daily", "--esco", "a*"}},
      {"fleet_sync", jobs::fleet_sync_main, {"--freq", "daily", "--shard", "3/3"}},
      {"fleet_sync", jobs::fleet_sync_main, {"--freq", "daily", "--dry-run"}},
      {"token_dispatch_batch", jobs::token_dispatch_batch_main, {"--esco", "x*"}},
      {"token_dispatch_batch", jobs::token_dispatch_batch_main, {"--shard", "1"}},
      {"clock_drift_repair", jobs::clock_drift_repair_main, {"--shard", "0/0"}},
      {"credit_mode_sweep", jobs::credit_mode_sweep_main, {"--dry-run"}},
      {"credit_mode_sweep", jobs::credit_mode_sweep_main, {"--esco", "*"}},
      {"wallet_floor_job", jobs::wallet_floor_job_main, {"--esco", "ACME"}},
      {"polyphase_export", jobs::polyphase_export_main, {"--serial", "S", "--folder", "/tmp"}},
  };
  for (const auto& [name, main, args] : cases) {
    std::vector<std::string> argv_text = {name};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    int status = main(static_cast<int>(argv_text.size()), argv.data());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << name << " " << args.back();
    EXPECT_NE(err.find(std::string("usage: ") + name), std::string::npos) << err;
  }
}
