// ctest-label: concurrency (a fake REST server answers on a thread of its own)
// A database URL checked once into a plan: the plan refuses what the client
// refuses, with the same words; clients made from it are not checked again
// and show the URL in their errors as the plan masked it.
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "support/text.hpp"

#include "support/pg.hpp"
#include "support/process.hpp"
#include "supabase_fake_rest.hpp"
#include "supabase_fixture.hpp"
#include "util/errors.hpp"
#include "util/supabase.hpp"

using namespace meterops;

// A plan comes only from the check: neither from nothing, nor from a URL
// text, nor from the parts it holds.
static_assert(!std::is_default_constructible_v<util::DatabasePlan>);
static_assert(!std::is_constructible_v<util::DatabasePlan, std::string>);
static_assert(!std::is_constructible_v<util::DatabasePlan, const char*>);
static_assert(!std::is_constructible_v<util::DatabasePlan, std::shared_ptr<const util::detail::CheckedUrl>>);
static_assert(std::is_copy_constructible_v<util::DatabasePlan>);

TEST(DatabasePlan, RefusesWhatTheClientRefusesInTheSameWords) {
  ASSERT_EQ(std::getenv("ALLOW_PLAINTEXT_TRANSPORT"), nullptr);
  const char* urls[] = {
      "postgres://u:pg%zzSECRET@127.0.0.1:1/db",
      "postgres://u:pgSECRET@127.0.0.1/db?sslmode=bogus",
      "postgres://u:pgSECRET@db.example.com/db?sslmode=prefer",
      "postgres://u:pg@SECRET@127.0.0.1/db",
      "postgresql://u:pgSECRET@127.0.0.1/db?nosuchoption=1",
      "https://u:pgSECRET@:443/rest",
      "http://u:pgSECRET@db.example.com/",
      "ftp://u:pgSECRET@db.example.com/",
      "db.example.com:5432",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    std::string planned = meterops::testing::value_error_text([&] { util::plan_database(url); });
    EXPECT_NE(planned, "accepted");
    EXPECT_EQ(planned, meterops::testing::value_error_text([&] { util::supa_client(url, "k", "r"); }));
    EXPECT_EQ(planned.find("SECRET"), std::string::npos) << planned;
    std::string named = meterops::testing::value_error_text([&] { util::plan_database(url, "SUPABASE_URL"); });
    EXPECT_EQ(named.rfind("SUPABASE_URL", 0), 0u) << named;
    EXPECT_EQ(named.find("SECRET"), std::string::npos) << named;
  }
}

TEST(DatabasePlan, HoldsWhatTheCheckFound) {
  struct Case {
    std::string url;
    util::DatabasePlan::Kind kind;
    std::string shown;
    std::string host;
    bool unverified;
  };
  using K = util::DatabasePlan::Kind;
  const Case cases[] = {
      {"postgres://u:pw-SECRET@127.0.0.1:5432/db?password=two-SECRET", K::direct, "postgres://u:***@127.0.0.1:5432/db",
       "127.0.0.1", false},
      {"postgresql://u:pw-SECRET@db.example.com/db", K::direct, "postgresql://u:***@db.example.com/db",
       "db.example.com", true},
      {"postgres://u:pw-SECRET@db.example.com/db?sslmode=verify-full", K::direct, "postgres://u:***@db.example.com/db",
       "db.example.com", false},
      {"https://api.example.com/", K::rest, "https://api.example.com/", "api.example.com", false},
      {"http://u:pw-SECRET@127.0.0.1:8080?apikey=x", K::rest, "http://u:***@127.0.0.1:8080", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto plan = util::plan_database(c.url);
    EXPECT_EQ(plan.kind(), c.kind);
    EXPECT_EQ(plan.shown(), c.shown);
    ASSERT_FALSE(plan.parts().hosts.empty());
    EXPECT_EQ(plan.parts().hosts.front().host, c.host);
    EXPECT_EQ(plan.certificate_unverified(), c.unverified);
  }
}

// The check's verdict is the plan's: a setting that would refuse the URL
// on a second check does not reach clients made from a plan that passed.
TEST(DatabasePlan, ClientsFromAPlanAreNotCheckedAgain) {
  const std::string url = "postgres://u:pw@db.example.com/db";
  auto plan = util::plan_database(url);
  meterops::testing::ScopedEnv mode("PGSSLMODE", "prefer");
  EXPECT_NE(meterops::testing::value_error_text([&] {
              util::plan_database(url);
            }).find("PGSSLMODE=prefer would let the password travel"),
            std::string::npos);
  EXPECT_NE(meterops::testing::value_error_text([&] { util::supa_client(url, "k", "r"); }), "accepted");
  for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(util::supa_client(plan, "k", "r", "homeportal"));
}

TEST(DatabasePlan, ManyClientsFromOnePlanEachAnswer) {
  meterops::testing::TestDatabase db;
  db.exec(meterops::testing::kSeedSql);
  auto plan = util::plan_database(db.url());
  for (int i = 0; i < 200; ++i) {
    auto client = util::supa_client(plan, "anon", "role");
    auto row = util::as_first_item(client.table("meter_registry").select("serial").eq("id", "m1").execute());
    ASSERT_EQ(row["serial"], "S003") << i;
  }
  auto backend = util::supa_client(plan, "anon", "role", "homeportal");
  EXPECT_EQ(util::as_list(backend.table("topups").select("id").execute()).size(), 4u);
  // The direct backend's connections are shared by every client of the URL.
  auto sessions = db.query("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()");
  EXPECT_LE(sessions[0]["n"].get<long>(), static_cast<long>(util::database_pool_size()) + 1);
}

TEST(DatabasePlan, RestClientsFromOnePlanSendTheirOwnKeys) {
  meterops::testing::FakeRest rest;
  rest.body = R"([{"id":"e1"}])";
  auto plan = util::plan_database(rest.url() + "/");
  for (const std::string role : {"role-a", "role-b"}) {
    auto client = util::supa_client(plan, "anon-key", role, "homeportal");
    EXPECT_EQ(util::as_list(client.table("escos").select("id").execute()).size(), 1u);
    auto seen = rest.last();
    EXPECT_EQ(seen.path, "/rest/v1/escos");
    EXPECT_EQ(seen.headers.find("apikey")->second, "anon-key");
    EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer " + role);
    EXPECT_EQ(seen.headers.find("Accept-Profile")->second, "homeportal");
  }
}

// Errors of a plan's clients show the URL as the plan masked it.
TEST(DatabasePlan, UnreachableServiceErrorsKeepThePasswordOut) {
  const int port = meterops::testing::free_port();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://u:pw-SECRET@" + at + "/db", "postgres://u:***@" + at + "/db"},
      {"http://u:pw-SECRET@" + at, "http://" + at},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    auto client = util::supa_client(util::plan_database(url), "anon-SECRET", "role-SECRET");
    try {
      client.table("meter_registry").select("id").execute();
      ADD_FAILURE() << "answered";
    } catch (const util::ConnectError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(" at " + shown), std::string::npos) << m;
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    }
  }
}
