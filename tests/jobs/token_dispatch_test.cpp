#include "jobs/token_dispatch_batch.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/push_topup_token.hpp"
#include "support/mediator_sim.hpp"
#include "support/pg.hpp"

using namespace meterops;
using nlohmann::json;

namespace {

const char* kSeed = R"SQL(
INSERT INTO homeportal.meters (id, serial) VALUES ('hm1', 'S1'), ('hm2', 'S2');
INSERT INTO homeportal.topups (id, meter, token, status, used_at) VALUES
  ('t1', 'hm1', '1111', 'wait_token_push', NULL),
  ('t2', 'hm2', '2222', 'wait_token_push', NULL),
  ('t3', 'hm1', '3333', 'wait_token_push', '2024-01-01T00:00:00Z'),
  ('t4', 'hm2', '4444', 'failed_token_push', NULL);
)SQL";

std::string ids(const util::Response& r) {
  std::string out;
  for (const auto& row : util::as_list(r)) out += row["id"].get<std::string>();
  return out;
}

}  // namespace

// None means the whole fleet; an empty list means no meters at all, so an
// ESCO without supply meters never widens to every top-up.
TEST(TokenDispatch, TopupsQueryMeterFilter) {
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  setenv("SUPABASE_URL", db.url().c_str(), 1);
  setenv("SUPABASE_ANON_KEY", "anon", 1);
  setenv("FLOWS_ROLE_KEY", "flows", 1);
  setenv("PUBLIC_BACKEND_ROLE_KEY", "backend", 1);
  setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
  jobs::TokenDispatchBatchJob job(jobs::TokenDispatchSettings::from_env());
  EXPECT_EQ(ids(job._get_topups_query("wait_token_push")), "t1t2");
  EXPECT_EQ(ids(job._get_topups_query("wait_token_push", std::vector<util::Row>{})), "");
  EXPECT_EQ(ids(job._get_topups_query("wait_token_push", std::vector<util::Row>{"hm2"})), "t2");
  EXPECT_EQ(ids(job._get_topups_query("failed_token_push")), "t4");
}

TEST(PushTopupToken, RecordsThePushOrTheFailure) {
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  meterops::testing::MediatorSim sim(json{{"S2", {{"fail", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}}}}}});
  auto client = util::supa_client(db.url(), "anon", "backend", "homeportal");
  EXPECT_TRUE(jobs::PushTopupTokenJob({"t1", "m1", "S1", "1111", sim.address()}, client).push());
  EXPECT_FALSE(jobs::PushTopupTokenJob({"t2", "m2", "S2", "2222", sim.address()}, client).push());
  auto rows = db.query(
      "SELECT id, status, notes, used_at IS NOT NULL AS used, abs(extract(epoch FROM now() - used_at)) < 300 AS recent "
      "FROM homeportal.topups WHERE id IN ('t1', 't2') ORDER BY id");
  EXPECT_EQ(rows[0]["status"], "token_pushed");
  EXPECT_EQ(rows[0]["recent"], true);
  EXPECT_EQ(rows[1]["status"], "failed_token_push");
  EXPECT_EQ(rows[1]["used"], false);
  EXPECT_NE(rows[1]["notes"].get<std::string>().find("UNAVAILABLE"), std::string::npos);
  auto pushes = sim.calls("token_push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0]["serial"], "S1");
}

// The claim lets only one pusher through: a top-up that is not waiting (held
// by another run, already used, or pushed meanwhile) is left alone and the
// mediator is never called for it.
TEST(PushTopupToken, OnlyAClaimedTopupIsPushed) {
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  db.exec("UPDATE homeportal.topups SET status = 'pushing_token' WHERE id = 't1'");
  meterops::testing::MediatorSim sim;
  auto client = util::supa_client(db.url(), "anon", "backend", "homeportal");
  util::LogCapture cap;
  for (const char* id : {"t1", "t3"}) {  // held by another run; already used
    EXPECT_FALSE(jobs::PushTopupTokenJob({id, "m1", "S1", "1111", sim.address()}, client).push()) << id;
  }
  EXPECT_TRUE(sim.calls("token_push").empty());
  ASSERT_GE(cap.records().size(), 2u);
  EXPECT_EQ(cap.records()[0].event, "Topup t1 is already being pushed");
  EXPECT_EQ(cap.records()[0].level, util::Level::info);
  auto rows = db.query("SELECT id, status FROM homeportal.topups WHERE id IN ('t1', 't3') ORDER BY id");
  EXPECT_EQ(rows[0]["status"], "pushing_token");
  EXPECT_EQ(rows[1]["status"], "wait_token_push");
}

// The outcome is written only on the row this push claimed: a top-up an
// operator changed during the call keeps the operator's status.
TEST(PushTopupToken, OutcomeOfATopupChangedDuringThePushIsNotWritten) {
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  meterops::testing::MediatorSim sim(json::object(), 600);
  auto client = util::supa_client(db.url(), "anon", "backend", "homeportal");
  util::LogCapture cap;
  bool pushed = true;
  std::thread pusher([&] { pushed = jobs::PushTopupTokenJob({"t1", "m1", "S1", "1111", sim.address()}, client).push(); });
  for (int i = 0; i < 200; ++i) {
    if (db.query("SELECT status FROM homeportal.topups WHERE id = 't1'")[0]["status"] == "pushing_token") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  db.exec("UPDATE homeportal.topups SET status = 'cancelled' WHERE id = 't1'");
  pusher.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(db.query("SELECT status FROM homeportal.topups WHERE id = 't1'")[0]["status"], "cancelled");
  bool warned = false;
  for (const auto& r : cap.records()) warned |= r.level == util::Level::warning;
  EXPECT_TRUE(warned);
}
