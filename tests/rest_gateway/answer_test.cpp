// The gateway's answers without a server in between: one request in, one
// status and JSON body out, on a real PostgreSQL through the direct backend.
#include <map>

#include <gtest/gtest.h>

#include "rest_gateway/gateway.hpp"
#include "support/pg.hpp"
#include "util/supabase.hpp"
#include "db/supabase_fixture.hpp"

using namespace meterops;
using util::Row;

namespace {

using Headers = std::map<std::string, std::string>;

rest_gateway::Answer ask(rest_gateway::Gateway& g, const std::string& method, const std::string& target,
                         Headers headers = {{"apikey", "anon-key"}}, const std::string& body = "") {
  return g.answer(
      method, target,
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
      },
      body);
}

TEST(GatewayAnswer, StatusesAndBodiesFollowTheRequestAndTheDatabase) {
  meterops::testing::TestDatabase db;
  db.exec(meterops::testing::kSeedSql);
  rest_gateway::Gateway g(util::make_backend(db.url(), "", ""), 0);
  const Headers key = {{"apikey", "anon-key"}};
  const Headers represent = {{"apikey", "anon-key"}, {"Prefer", "return=representation"}};
  const Headers upsert = {{"apikey", "anon-key"}, {"Prefer", "return=representation,resolution=merge-duplicates"}};
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    Row want;  // the answer's JSON; for errors, the fields that must match
  };
  const Case cases[] = {
      {"GET", "/rest/v1/escos?select=id,code&code=eq.ACME", key, "", 200, Row::parse(R"([{"id":"e1","code":"ACME"}])")},
      {"GET", "/rest/v1/escos?select=id", {}, "", 401, {{"message", "No API key found in request"}}},
      {"GET", "/rest/v1/", key, "", 404, {{"code", "PGRST125"}}},
      {"GET", "/rest/v1/escos?id=like.x", key, "", 400, {{"code", "PGRST100"}}},
      {"GET",
       "/rest/v1/escos?select=nope",
       key,
       "",
       400,
       {{"message", "column escos.nope does not exist"}, {"code", nullptr}}},
      {"PATCH", "/rest/v1/meter_shadows?id=eq.m1", key, R"({"clock_time_diff_seconds": 7})", 204, nullptr},
      {"PATCH", "/rest/v1/meter_shadows?id=eq.m2", represent, R"({"clock_time_diff_seconds": 8})", 200,
       Row::parse(R"([{"id":"m2","clock_time_diff_seconds":8,"clock_time_diff_synced_at":null}])")},
      {"POST", "/rest/v1/escos", upsert, R"({"id":"e9","code":"NEW"})", 201,
       Row::parse(R"([{"id":"e9","code":"NEW","name":null}])")},
      {"DELETE", "/rest/v1/escos", key, "", 405, {{"code", "PGRST117"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = ask(g, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.want.is_null()) {
      EXPECT_EQ(a.body, "");
    } else if (c.status < 400) {
      EXPECT_EQ(Row::parse(a.body), c.want);
    } else {
      auto got = Row::parse(a.body);
      for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << a.body;
      EXPECT_TRUE(got.contains("details") && got.contains("hint")) << a.body;
    }
  }
  EXPECT_EQ(db.query("SELECT clock_time_diff_seconds::int AS s FROM meter_shadows WHERE id = 'm1'")[0]["s"], 7);
}

TEST(GatewayAnswer, AnUnreachableDatabaseIsA503WithoutThePassword) {
  const std::string url = "postgresql://ops:db-secret@127.0.0.1:1/none";
  rest_gateway::Gateway g(util::make_backend(url, "", ""), 0);
  auto a = ask(g, "GET", "/rest/v1/escos?select=id");
  EXPECT_EQ(a.status, 503);
  auto body = Row::parse(a.body);
  EXPECT_EQ(body["code"], "PGRST000");
  EXPECT_EQ(a.body.find("db-secret"), std::string::npos) << a.body;
}

}  // namespace
