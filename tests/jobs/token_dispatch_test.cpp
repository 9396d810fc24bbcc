// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "jobs/token_dispatch_batch.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/push_topup_token.hpp"
#include "support/mediator_sim.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "mediator/channel.hpp"
#include "engine/outage.hpp"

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
  meterops::testing::MediatorSim sim(
      json{{"S2", {{"fail", {{"operation", "token_push"}, {"status", "FAILED_PRECONDITION"}}}}}});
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
  EXPECT_NE(rows[1]["notes"].get<std::string>().find("FAILED_PRECONDITION"), std::string::npos);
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
  std::thread pusher([&] {
    pushed = jobs::PushTopupTokenJob({"t1", "m1", "S1", "1111", sim.address()}, client).push();
  });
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

// What a failed push means for the money: a status that proves the request
// was refused before it could reach the meter is retried; every other one
// may have delivered the token and is never pushed again; a meter that
// already holds the token has been paid.
TEST(PushTopupToken, EveryMediatorStatusRecordedForWhatItProves) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INVALID_ARGUMENT", "failed_token_push"},    {"NOT_FOUND", "failed_token_push"},
      {"FAILED_PRECONDITION", "failed_token_push"}, {"OUT_OF_RANGE", "failed_token_push"},
      {"PERMISSION_DENIED", "failed_token_push"},   {"UNAUTHENTICATED", "failed_token_push"},
      {"UNIMPLEMENTED", "failed_token_push"},       {"RESOURCE_EXHAUSTED", "failed_token_push"},
      {"UNAVAILABLE", "unconfirmed_token_push"},    {"INTERNAL", "unconfirmed_token_push"},
      {"DATA_LOSS", "unconfirmed_token_push"},      {"ABORTED", "unconfirmed_token_push"},
      {"UNKNOWN", "unconfirmed_token_push"},        {"DEADLINE_EXCEEDED", "unconfirmed_token_push"},
      {"CANCELLED", "unconfirmed_token_push"},      {"ALREADY_EXISTS", "token_pushed"},
  };
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  json fleet = json::object();
  std::string sql = "INSERT INTO homeportal.topups (id, meter, token, status) VALUES ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fleet["C" + std::to_string(i)] = {{"fail", {{"operation", "token_push"}, {"status", cases[i].first}}}};
    sql += (i ? ", " : "") + std::string("('c") + std::to_string(i) + "', 'hm1', 'tok-c" + std::to_string(i) +
           "', 'wait_token_push')";
  }
  db.exec(sql);
  meterops::testing::MediatorSim sim(fleet);
  auto client = util::supa_client(db.url(), "anon", "backend", "homeportal");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string id = "c" + std::to_string(i);
    bool pushed =
        jobs::PushTopupTokenJob({id, "m1", "C" + std::to_string(i), "tok-" + id, sim.address()}, client).push();
    EXPECT_EQ(pushed, cases[i].second == "token_pushed") << cases[i].first;
    auto row =
        db.query("SELECT status, notes, used_at IS NOT NULL AS used FROM homeportal.topups WHERE id = '" + id + "'")[0];
    EXPECT_EQ(row["status"], cases[i].second) << cases[i].first;
    EXPECT_EQ(row["used"], cases[i].second == "token_pushed") << cases[i].first;
    std::string notes = row["notes"].is_string() ? row["notes"].get<std::string>() : "";
    if (cases[i].first == "ALREADY_EXISTS") {
      EXPECT_EQ(notes, "meter reports the token already used");
    } else {
      EXPECT_NE(notes.find(cases[i].first), std::string::npos) << notes;
    }
  }
}

// An unreachable mediator is found out before the claim: the top-up keeps
// its status, nothing is sent, and the thread notes the outage for the run loop.
TEST(PushTopupToken, UnreachableMediatorLeavesTheTopupUntouched) {
  meterops::testing::TestDatabase db;
  db.exec(kSeed);
  mediator::set_connect_timeout(std::chrono::milliseconds(300));
  auto client = util::supa_client(db.url(), "anon", "backend", "homeportal");
  util::LogCapture cap;
  util::take_unreachable();
  std::string closed = "127.0.0.1:" + std::to_string(meterops::testing::free_port());
  EXPECT_FALSE(jobs::PushTopupTokenJob({"t1", "m1", "S1", "1111", closed}, client).push());
  EXPECT_EQ(util::take_unreachable(), util::Unreachable::mediator);
  EXPECT_TRUE(cap.contains("Mediator unreachable; topup t1 left for the next run", util::Level::warning));
  auto row = db.query("SELECT status, notes FROM homeportal.topups WHERE id = 't1'")[0];
  EXPECT_EQ(row["status"], "wait_token_push");
  EXPECT_TRUE(row["notes"].is_null());
  mediator::set_connect_timeout(mediator::read_connect_timeout_setting());
}

// A top-up whose meter is no longer active is marked failed only while
// nobody holds it: one that another run claimed, pushed or left unconfirmed
// since this run selected it keeps what that run wrote.
TEST(TokenDispatch, InactiveMeterStepLeavesATopupChangedMeanwhile) {
  struct Case {
    const char* status_now;  // the row as another run left it
    const char* used_at;
    const char* status_after;
    bool changed_meanwhile;  // logged and left as it is
  };
  const std::vector<Case> cases = {
      {"unconfirmed_token_push", "NULL", "unconfirmed_token_push", true},
      {"pushing_token", "NULL", "pushing_token", true},
      {"token_pushed", "now()", "token_pushed", true},
      {"wait_token_push", "now()", "wait_token_push", true},
      {"wait_token_push", "NULL", "failed_token_push", false},
      {"failed_token_push", "NULL", "failed_token_push", false},
  };
  meterops::testing::TestDatabase db;
  db.exec(kSeed);  // S1 has no row in meter_registry: not active
  setenv("SUPABASE_URL", db.url().c_str(), 1);
  setenv("SUPABASE_ANON_KEY", "anon", 1);
  setenv("FLOWS_ROLE_KEY", "flows", 1);
  setenv("PUBLIC_BACKEND_ROLE_KEY", "backend", 1);
  setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
  jobs::TokenDispatchBatchJob job(jobs::TokenDispatchSettings::from_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status_now) + " used_at " + c.used_at);
    db.exec(std::string("UPDATE homeportal.topups SET status = '") + c.status_now + "', used_at = " + c.used_at +
            ", notes = 'written by another run' WHERE id = 't1'");
    util::LogCapture cap;
    // As this run selected it: waiting, unused.
    util::Row selected = {{"id", "t1"},
                          {"meter", "hm1"},
                          {"token", "1111"},
                          {"status", "wait_token_push"},
                          {"meters", {{"serial", "S1"}}}};
    EXPECT_FALSE(job.run_job(selected));
    EXPECT_TRUE(cap.contains("No active meter found in meter_registry with serial S1", util::Level::error));
    EXPECT_EQ(cap.contains("Topup t1 changed meanwhile; left as it is", util::Level::info), c.changed_meanwhile);
    auto row = db.query("SELECT status, notes FROM homeportal.topups WHERE id = 't1'")[0];
    EXPECT_EQ(row["status"], c.status_after);
    EXPECT_EQ(row["notes"], c.changed_meanwhile ? "written by another run" : "No active meter found in meter_registry");
  }
}

// When a top-up's push was claimed, from the mark in its notes: the whole
// note of a claim, the end of an unknown outcome's note (whatever the
// mediator's words before it say); nothing else counts, a creation time
// least of all.
TEST(TokenDispatch, ClaimTimeComesFromTheClaimMarkAlone) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const sys_seconds at = sys_days{2024y / March / 1} + 8h + 30min + 15s;
  const std::vector<std::pair<util::Row, std::optional<sys_seconds>>> cases = {
      {{{"notes", "claimed at 2024-03-01T08:30:15.123456Z by host/12/run"}}, at},
      {{{"notes", "DEADLINE_EXCEEDED: late; claimed at 2024-03-01T08:30:15Z by host/12/run"}}, at},
      {{{"notes", "UNKNOWN: claimed at 1999-01-01T00:00:00Z by me; claimed at 2024-03-01T08:30:15Z by host/1/r"}}, at},
      {{{"notes", "UNAVAILABLE: gone"}, {"created_at", "2024-03-01T08:30:15Z"}}, std::nullopt},
      {{{"notes", nullptr}}, std::nullopt},
      {util::Row::object(), std::nullopt},
      {{{"notes", "claimed at yesterday by host/1/r"}}, std::nullopt},
      {{{"notes", "claimed at 2024-03-01T08:30:15Z"}}, std::nullopt},
  };
  for (const auto& [row, expected] : cases) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(jobs::claimed_at(row), expected);
  }
}

// How long reconcile waits before a meter's "not accepted" counts: past the
// push's deadline and the margin, never less than TOKEN_CLAIM_STALE_SECONDS,
// with no overflow for a stale time of ten years.
TEST(TokenDispatch, PushSettleTimeCoversTheDeadlineAndTheStaleTime) {
  using namespace std::chrono;
  const seconds ten_years = duration_cast<seconds>(years(10));
  struct Case {
    seconds stale;
    milliseconds deadline;
    seconds settle;
  };
  const std::vector<Case> cases = {
      {0s, 1000ms, 301s},
      {0s, 1500ms, 302s},
      {3600s, 30000ms, 3600s},
      {60s, 30000ms, 330s},
      {0s, duration_cast<milliseconds>(hours(24)), 86400s + 300s},
      {ten_years, duration_cast<milliseconds>(hours(24)), ten_years},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stale.count()) + " s stale, " + std::to_string(c.deadline.count()) + " ms");
    EXPECT_EQ(jobs::push_settle_time(c.stale, c.deadline), c.settle);
  }
}
