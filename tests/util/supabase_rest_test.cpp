// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "supabase_fake_rest.hpp"
#include "util/supabase.hpp"

using namespace meterops;
using util::Row;

using meterops::testing::FakeRest;

TEST(RestClient, SelectRequestCarriesFiltersHeadersAndEncoding) {
  FakeRest rest;
  rest.body = R"([{"id":"e1","code":"ACME"}])";
  auto client = util::supa_client(rest.url(), "anon-key", "role-key", "homeportal");
  auto r = client.table("topups").select("id, meter, token, status, meters(serial)").eq("status", "wait token,(x)%")
               .is_("used_at", "null").in_("meter", {"hm1", "a,b", "q\"t", "é"}).order("id", true).limit(5).execute();
  EXPECT_EQ(r.data[0]["code"], "ACME");
  auto s = rest.last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/rest/v1/topups");
  EXPECT_EQ(s.query,
            "select=id,meter,token,status,meters(serial)&status=eq.wait token,(x)%&used_at=is.null"
            "&meter=in.(hm1,\"a,b\",\"q\\\"t\",é)&order=id.desc&limit=5");
  EXPECT_EQ(s.headers.find("apikey")->second, "anon-key");
  EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer role-key");
  EXPECT_EQ(s.headers.find("Accept-Profile")->second, "homeportal");
  EXPECT_EQ(s.headers.count("Content-Profile"), 0u);
}

TEST(RestClient, EachReadsTheAnswerRowByRow) {
  FakeRest rest;
  rest.body = R"([{"id":"m1","serial":"S1"},{"id":"m2","serial":"S2"}])";
  auto client = util::supa_client(rest.url(), "k", "r");
  std::vector<std::string> ids;
  client.table("meter_registry").select("id,serial").order("serial").each([&](Row&& row) { ids.push_back(row["id"]); });
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(rest.seen.size(), 1u);
  EXPECT_EQ(rest.last().query, "select=id,serial&order=serial.asc");
}

TEST(RestClient, WritesUsePatchAndPostWithPreferences) {
  FakeRest rest;
  auto flows = util::supa_client(rest.url(), "k", "r");
  flows.table("meter_shadows").update({{"clock_time_diff_seconds", 0}}).eq("id", "m 1").execute();
  auto s = rest.last();
  EXPECT_THROW(flows.table("meter_shadows").update({{"clock_time_diff_seconds", 0}}).execute(), util::GeneralError);
  EXPECT_EQ(rest.seen.size(), 1u);  // refused before anything is sent
  EXPECT_EQ(s.method, "PATCH");
  EXPECT_EQ(s.query, "id=eq.m 1");
  EXPECT_EQ(s.body, R"({"clock_time_diff_seconds":0})");
  EXPECT_EQ(s.headers.find("Prefer")->second, "return=representation");
  EXPECT_EQ(s.headers.count("Content-Profile"), 0u);

  auto backend = util::supa_client(rest.url(), "k", "r", "homeportal");
  backend.table("meter_event_log").upsert(Row::array({Row{{"meter_id", "m1"}, {"event_type", 3}}}),
                                          "meter_id,timestamp,event_type", true).execute();
  s = rest.last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/rest/v1/meter_event_log");
  EXPECT_EQ(s.query, "on_conflict=meter_id,timestamp,event_type");
  EXPECT_EQ(s.body, R"([{"meter_id":"m1","event_type":3}])");
  EXPECT_EQ(s.headers.find("Prefer")->second, "return=representation,resolution=ignore-duplicates");
  EXPECT_EQ(s.headers.find("Content-Profile")->second, "homeportal");
  EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
}

TEST(RestClient, FailuresAreClearAndKeepKeysOut) {
  FakeRest rest;
  auto client = util::supa_client(rest.url(), "anon-SECRET", "role-SECRET");
  struct Case {
    int status;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {500, R"({"message":"boom","code":"XX000"})", "HTTP 500: boom (code XX000)"},
      {400, "plain text failure", "HTTP 400: plain text failure"},
      {200, "<html>not json</html>", "not JSON"},
      {200, R"({"a":1})", ""},  // a single object is one row
  };
  for (const auto& c : cases) {
    rest.status = c.status;
    rest.body = c.body;
    try {
      auto r = client.table("escos").select("id").execute();
      EXPECT_TRUE(c.says.empty()) << "no error for " << c.body;
      EXPECT_EQ(r.data.size(), 1u);
    } catch (const util::GeneralError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  auto closed = util::supa_client("http://user:pw-SECRET@127.0.0.1:" + std::to_string(meterops::testing::free_port()),
                                  "anon-SECRET", "role-SECRET");
  try {
    closed.table("escos").select("id").execute();
    ADD_FAILURE();
  } catch (const util::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
}

TEST(RestClient, ManyThreadsShareOneClient) {
  FakeRest rest;
  rest.body = R"([{"id":"m1"}])";
  auto client = util::supa_client(rest.url(), "k", "r");
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        try {
          if (client.table("meter_registry").select("id").eq("id", "m1").execute().data.size() != 1) ++errors;
        } catch (...) {
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
}
