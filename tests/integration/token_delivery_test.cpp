// A top-up token reaches its meter at most once, whatever runs overlap, die
// or time out: checked on the simulator's journal and the database.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "fleet_ops_fixture.hpp"

namespace {

// `n` more waiting top-ups on meter hm1 (serial S1, active), tokens tok-0...
void add_topups(Fixture& f, int n, const std::string& meter = "hm1") {
  std::string sql = "INSERT INTO homeportal.topups (id, meter, token, status) VALUES ";
  for (int i = 0; i < n; ++i) {
    sql += (i ? ", " : "") + std::string("('x") + std::to_string(100 + i) + "', '" + meter + "', 'tok-" +
           std::to_string(i) + "', 'wait_token_push')";
  }
  f.db.exec(sql);
}

// Tokens the simulator was asked to push, each with its count.
std::map<std::string, int> pushed_tokens(Fixture& f) {
  std::map<std::string, int> out;
  for (const auto& c : f.sim.calls("token_push")) out[c["token"].get<std::string>()]++;
  return out;
}

// Waits (bounded) until the journal holds `n` token pushes.
void await_pushes(Fixture& f, std::size_t n) {
  for (int i = 0; i < 200 && f.sim.calls("token_push").size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int count_status(Fixture& f, const std::string& status) {
  return f.db.query("SELECT count(*)::int AS n FROM homeportal.topups WHERE status = '" + status + "'")[0]["n"];
}

}  // namespace

TEST(TokenDelivery, OverlappingRunsPushEachTokenOnce) {
  Fixture f(json::object(), 150);
  add_topups(f, 30);
  Env env = f.env();
  env["MAX_PARALLEL_JOBS"] = "5";
  mt::ProcessOptions o;
  for (auto& [k, v] : env) o.env[k] = v;
  o.env["LOG_FORMAT"] = std::nullopt;
  mt::BackgroundProcess a(mt::bin_path("token_dispatch_batch"), {}, o);
  mt::BackgroundProcess b(mt::bin_path("token_dispatch_batch"), {}, o);
  for (int i = 0; i < 600 && (a.running() || b.running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(a.stop(), 0) << a.stderr_text();
  ASSERT_EQ(b.stop(), 0) << b.stderr_text();
  auto tokens = pushed_tokens(f);
  for (const auto& [token, n] : tokens) EXPECT_EQ(n, 1) << token << " pushed " << n << " times";
  // The 30 new top-ups and the seed's t1, t4 and t5.
  EXPECT_EQ(tokens.size(), 33u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(tokens.count("tok-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(f.db.query("SELECT count(*)::int AS n FROM homeportal.topups WHERE id LIKE 'x%' AND status = "
                       "'token_pushed' AND used_at IS NOT NULL")[0]["n"],
            30);
  EXPECT_TRUE(has(a.stderr_text() + b.stderr_text(), "is already being pushed"));
}

TEST(TokenDelivery, KilledRunLeavesItsClaimsForAnOperatorAndNothingIsPushedTwice) {
  Fixture f(json::object(), 400);
  add_topups(f, 12);
  mt::ProcessOptions o;
  for (auto& [k, v] : f.env()) o.env[k] = v;
  o.env["MAX_PARALLEL_JOBS"] = "2";
  {
    mt::BackgroundProcess killed(mt::bin_path("token_dispatch_batch"), {}, o);
    for (int i = 0; i < 400 && count_status(f, "pushing_token") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(count_status(f, "pushing_token"), 0) << killed.stderr_text();
    killed.stop(SIGKILL);
  }
  auto claimed = f.db.query("SELECT id FROM homeportal.topups WHERE status = 'pushing_token' ORDER BY id");
  ASSERT_FALSE(claimed.empty());
  std::string expected = "Topups awaiting a check before any new push: " + std::to_string(claimed.size()) + " [";
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    expected += (i ? ", '" : "'") + claimed[i]["id"].get<std::string>() + "'";
  }
  expected += "]";

  auto second = run("token_dispatch_batch", {}, f.env());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(has(second.err, expected)) << expected << "\n" << second.err;
  // Reported once per run, not once per pass.
  EXPECT_EQ(second.err.find("awaiting a check"), second.err.rfind("awaiting a check"));
  // The claims stay as they were; every other top-up got its push.
  auto still = f.db.query("SELECT id FROM homeportal.topups WHERE status = 'pushing_token' ORDER BY id");
  EXPECT_EQ(still, claimed);
  // 12 new + t1 + t4 + t5; the killed run's calls still finish on the simulator.
  await_pushes(f, 15);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& [token, n] : pushed_tokens(f)) EXPECT_EQ(n, 1) << token << " pushed " << n << " times";
}

TEST(TokenDelivery, UnknownOutcomeIsNeverPushedAgainAndMissingTokenNeverSent) {
  Fixture f(
      json{{"S2", {{"delay_ms", 2500}}}, {"S5", {{"fail", {{"operation", "token_push"}, {"status", "UNKNOWN"}}}}}});
  f.db.exec(
      "INSERT INTO homeportal.topups (id, meter, token, status) VALUES ('n1', 'hm1', NULL, 'wait_token_push'),"
      " ('n2', 'hm1', '', 'wait_token_push')");
  Env env = f.env();
  env["MEDIATOR_DEADLINE_SECONDS"] = "0.5";
  auto r = run("token_dispatch_batch", {}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows =
      f.db.query("SELECT id, status, notes FROM homeportal.topups WHERE id IN ('t4', 't5', 'n1', 'n2') ORDER BY id");
  EXPECT_EQ(rows[0]["id"], "n1");
  EXPECT_EQ(rows[0]["status"], "failed_token_push");
  EXPECT_EQ(rows[0]["notes"], "Topup has no token");
  EXPECT_EQ(rows[1]["status"], "failed_token_push");
  EXPECT_EQ(rows[1]["notes"], "Topup has no token");
  EXPECT_EQ(rows[2]["id"], "t4");  // deadline passed: the meter may have the token
  EXPECT_EQ(rows[2]["status"], "unconfirmed_token_push");
  EXPECT_TRUE(has(rows[2]["notes"].get<std::string>(), "DEADLINE_EXCEEDED")) << rows[2];
  EXPECT_EQ(rows[3]["id"], "t5");  // the meter answered UNKNOWN
  EXPECT_EQ(rows[3]["status"], "unconfirmed_token_push");
  EXPECT_TRUE(has(rows[3]["notes"].get<std::string>(), "UNKNOWN")) << rows[3];
  await_pushes(f, 3);  // t1, t4 (finishes on the sim after the deadline), t5
  // The late push of t4 is journaled only when the simulator finishes it,
  // which a loaded machine (or a sanitizer build) delays: wait for it too.
  auto late_seen = [&] {
    for (const auto& c : f.sim.calls("token_push")) {
      if (c["serial"] == "S2") return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !late_seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto pushes = f.sim.calls("token_push");
  std::multiset<std::string> serials;
  for (const auto& c : pushes) {
    serials.insert(c["serial"].get<std::string>());
    EXPECT_FALSE(c["token"].get<std::string>().empty());
  }
  EXPECT_EQ(serials.count("S2"), 1u);  // not retried by the second pass
  EXPECT_EQ(serials.count("S5"), 1u);
  // A later run lists both for an operator and pushes neither.
  auto later = run("token_dispatch_batch", {}, f.env());
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(has(later.err, "Topups awaiting a check before any new push: 2 ['t4', 't5']")) << later.err;
  EXPECT_EQ(f.sim.calls("token_push").size(), pushes.size());
}
