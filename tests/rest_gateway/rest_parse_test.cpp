#include <strings.h>

#include <random>

#include <gtest/gtest.h>

#include "rest_gateway/rest_parse.hpp"
#include "util/supabase.hpp"
#include "db/select_text.hpp"
#include "db/supabase_fake_rest.hpp"

using namespace meterops;
using rest_gateway::parse_rest_request;
using rest_gateway::RestRequestError;
using util::Row;

namespace {

using Headers = std::map<std::string, std::string>;

// A query in one comparable form; filter values as the text that travels.
Row describe(const util::detail::Query& q) {
  Row filters = Row::array();
  for (const auto& f : q.filters) {
    Row value;
    if (f.value.is_array()) {
      value = Row::array();
      for (const auto& v : f.value) value.push_back(util::value_text(v));
    } else {
      value = util::value_text(f.value);
    }
    filters.push_back(Row::array({f.column, f.op, value}));
  }
  Row d = {{"method", q.method},
           {"schema", q.schema ? Row(*q.schema) : Row()},
           {"table", q.table},
           {"select", util::compact_select(q.select)},
           {"filters", filters}};
  if (q.order) d["order"] = Row::array({q.order->first, q.order->second});
  if (q.limit) d["limit"] = *q.limit;
  if (q.method == "upsert") {
    d["on_conflict"] = q.on_conflict;
    d["ignore_duplicates"] = q.ignore_duplicates;
  }
  if (q.method != "select") d["body"] = q.body;
  return d;
}

rest_gateway::RestRequest parse(const std::string& method, const std::string& target, const Headers& headers = {},
                                const std::string& body = "") {
  return parse_rest_request(
      method, target,
      [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [k, v] : headers) {
          if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        }
        return std::nullopt;
      },
      body);
}

}  // namespace

TEST(RestRequestParse, ReadsEveryOperatorAndOptionBack) {
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    std::string expected;  // describe() of the query, as JSON
    bool representation = false;
  };
  const std::vector<Case> cases = {
      {"GET",
       "/rest/v1/meter_registry?select=id,ip_address,serial,hardware&esco=eq.e1&mode=eq.active&order=serial.asc",
       {},
       "",
       R"j({"method":"select","schema":null,"table":"meter_registry","select":"id,ip_address,serial,hardware",)j"
       R"j("filters":[["esco","eq","e1"],["mode","eq","active"]],"order":["serial",false]})j"},
      // neq, gt, is, a dotted column, desc order, limit, Accept-Profile, embedded select text.
      {"GET",
       "/rest/v1/meter_shadows?select=id,meter_registry!inner(serial,escos!inner(code))&hardware=neq.P1.ax"
       "&clock_time_diff_seconds=gt.20&used_at=is.NULL&meter_registry.escos.code=eq.ACME&order=id.desc&limit=7",
       {{"accept-profile", "homeportal"}},
       "",
       R"j({"method":"select","schema":"homeportal","table":"meter_shadows",)j"
       R"j("select":"id,meter_registry!inner(serial,escos!inner(code))","filters":[["hardware","neq","P1.ax"],)j"
       R"j(["clock_time_diff_seconds","gt","20"],["used_at","is","null"],["meter_registry.escos.code","eq","ACME"]],)j"
       R"j("order":["id",true],"limit":7})j"},
      // ilike keeps its wildcard; '+' and %20 are spaces, %2B a plus; the value may hold dots.
      {"GET",
       "/rest/v1/escos?select=id&code=ilike.a%5C_me*&note=eq.a+b%20c%2Bd.e",
       {},
       "",
       R"j({"method":"select","schema":null,"table":"escos","select":"id",)j"
       R"j("filters":[["code","ilike","a\\_me*"],["note","eq","a b c+d.e"]]})j"},
      // in lists: quoted items keep commas, parentheses and escaped quotes; empty list; empty item.
      {"GET",
       "/rest/v1/topups?meter=in.(hm1,%22a,b%22,%22q%5C%22t%22,%C3%A9,%22(x)%22)&id=in.()&s=in.(%22%22,x)",
       {},
       "",
       R"j({"method":"select","schema":null,"table":"topups","select":"*","filters":[)j"
       R"j(["meter","in",["hm1","a,b","q\"t","é","(x)"]],["id","in",[]],["s","in",["","x"]]]})j"},
      {"PATCH",
       "/rest/v1/meter_shadows?id=eq.m%201",
       {{"Prefer", "return=representation"}, {"Content-Profile", "flows"}},
       R"j({"clock_time_diff_seconds":0,"note":null})j",
       R"j({"method":"update","schema":"flows","table":"meter_shadows","select":"*","filters":[["id","eq","m 1"]],)j"
       R"j("body":{"clock_time_diff_seconds":0,"note":null}})j",
       true},
      {"POST",
       "/rest/v1/meter_event_log?on_conflict=meter_id,timestamp,event_type",
       {{"Prefer", "return=representation, resolution=ignore-duplicates"}},
       R"j([{"meter_id":"m1","event_type":3}])j",
       R"j({"method":"upsert","schema":null,"table":"meter_event_log","select":"*","filters":[],)j"
       R"j("on_conflict":"meter_id,timestamp,event_type","ignore_duplicates":true,"body":[{"meter_id":"m1","event_type":3}]})j",
       true},
      // One object is one row; without return=representation nothing is asked back.
      {"POST",
       "/rest/v1/meter_readings",
       {{"Prefer", "resolution=merge-duplicates"}},
       R"j({"metric":"import_a"})j",
       R"j({"method":"upsert","schema":null,"table":"meter_readings","select":"*","filters":[],)j"
       R"j("on_conflict":"","ignore_duplicates":false,"body":[{"metric":"import_a"}]})j"},
      // The table name is percent-decoded too; empty query parts are skipped.
      {"GET",
       "/rest/v1/meter%5Fmetrics?&select=*&&enabled=eq.true&",
       {},
       "",
       R"j({"method":"select","schema":null,"table":"meter_metrics","select":"*","filters":[["enabled","eq","true"]]})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = parse(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(describe(r.query).dump(), Row::parse(c.expected).dump());
    EXPECT_EQ(r.representation, c.representation);
  }
}

TEST(RestRequestParse, BadRequestsAreRefusedWithAStatusAndAMessage) {
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    std::string message;  // a part of the message or its details
  };
  const Headers upsert = {{"Prefer", "resolution=merge-duplicates"}};
  const std::vector<Case> cases = {
      {"GET", "/rest/v1/escos?code=eq.%ZZ", {}, "", 400, "percent-encoding"},
      {"GET", "/rest/v1/escos?code=eq.%4", {}, "", 400, "percent-encoding"},
      {"GET", "/rest/v1/escos?co%dz=eq.1", {}, "", 400, "percent-encoding"},
      {"GET", "/rest/v1/es%2", {}, "", 400, "percent-encoding"},
      {"GET", "/rest/v1/escos?code=lt.5", {}, "", 400, "unsupported operator lt"},
      {"GET", "/rest/v1/escos?code=not.eq.5", {}, "", 400, "unsupported operator not"},
      {"GET", "/rest/v1/escos?code=ACME", {}, "", 400, "failed to parse filter"},
      {"GET", "/rest/v1/escos?=eq.1", {}, "", 400, "without a column"},
      {"GET", "/rest/v1/escos?used_at=is.maybe", {}, "", 400, "is.maybe"},
      {"GET", "/rest/v1/escos?id=in.a,b", {}, "", 400, "in."},
      {"GET", "/rest/v1/escos?id=in.(%22a)", {}, "", 400, "unterminated"},
      {"GET", "/rest/v1/escos?id=in.(%22a%22b)", {}, "", 400, "after a quoted item"},
      {"GET", "/rest/v1/escos?id=in.(a%22b)", {}, "", 400, "quote inside"},
      {"GET", "/rest/v1/escos?select=id,(code", {}, "", 400, "select"},
      {"GET", "/rest/v1/escos?select=id&select=code", {}, "", 400, "more than once"},
      {"GET", "/rest/v1/escos?limit=-1", {}, "", 400, "limit"},
      {"GET", "/rest/v1/escos?limit=99999999999999999999", {}, "", 400, "limit"},
      {"GET", "/rest/v1/escos?limit=5x", {}, "", 400, "limit"},
      {"GET", "/rest/v1/escos?order=id.asc,code", {}, "", 400, "more than one column"},
      {"GET", "/rest/v1/escos?order=id.nullsfirst", {}, "", 400, "nullsfirst"},
      {"GET", "/rest/v1/escos?order=.desc", {}, "", 400, "without a column"},
      {"GET", "/rest/v1/escos?or=(a.eq.1,b.eq.2)", {}, "", 400, "not supported"},
      {"GET", "/rest/v1/escos?on_conflict=id", {}, "", 400, "on_conflict"},
      {"GET", "/rest/v1/escos", {{"Accept-Profile", ""}}, "", 406, "schema"},
      {"GET", "/rest/v1/", {}, "", 404, "no table"},
      {"GET", "/rest/v2/escos", {}, "", 404, "no table"},
      {"GET", "/rest/v1/a/b", {}, "", 404, "no table"},
      {"DELETE", "/rest/v1/escos?id=eq.1", {}, "", 405, "DELETE"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, "{\"code\":", 400, "invalid json"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, "", 400, "invalid json"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, "{}", 400, "non-empty JSON object"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, "[{\"code\":1}]", 400, "non-empty JSON object"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, "{\"code\":\"\xff\"}", 400, "invalid json"},
      {"PATCH", "/rest/v1/escos?id=eq.1", {}, std::string(100, '[') + std::string(100, ']'), 400, "nested too deeply"},
      {"PATCH", "/rest/v1/escos?id=eq.1&select=id", {}, "{\"code\":1}", 400, "select on a write"},
      {"PATCH", "/rest/v1/escos?id=eq.1&limit=1", {}, "{\"code\":1}", 400, "order and limit"},
      {"PATCH", "/rest/v1/escos?id=eq.1&on_conflict=id", {}, "{\"code\":1}", 400, "on_conflict"},
      {"POST", "/rest/v1/escos", {}, "[{\"id\":\"e9\"}]", 400, "resolution"},
      {"POST",
       "/rest/v1/escos",
       {{"Prefer", "resolution=merge-duplicates,resolution=ignore-duplicates"}},
       "[{\"id\":\"e9\"}]",
       400,
       "resolution"},
      {"POST", "/rest/v1/escos", upsert, "[1,2]", 400, "JSON object"},
      {"POST", "/rest/v1/escos", upsert, "\"e9\"", 400, "JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 30));
    try {
      parse(c.method, c.target, c.headers, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const RestRequestError& e) {
      EXPECT_EQ(e.status, c.status);
      const std::string text = std::string(e.what()) + " / " + e.details;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_NO_THROW(Row(std::string(e.what())).dump());  // fit for a JSON answer
    }
  }
}

// Whatever the bytes, the answer is a query or a RestRequestError: never
// another exception, never a crash.
TEST(RestRequestParse, AnyBytesGiveAQueryOrARefusal) {
  const std::string alphabet = "ab.=&?%2F(),\"\\*+!:eqinsgtlkv/\xc3\xff 0-9[]{}";
  std::mt19937 rng(13);
  const std::vector<std::string> methods = {"GET", "PATCH", "POST"};
  const std::vector<std::string> stems = {"/rest/v1/t?", "/rest/v1/t?x=in.", "/rest/v1/t?select=", "/rest/v1/"};
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string tail;
    for (std::size_t n = rng() % 24; n > 0; --n) tail += alphabet[rng() % alphabet.size()];
    std::string body;
    for (std::size_t n = rng() % 12; n > 0; --n) body += alphabet[rng() % alphabet.size()];
    Headers headers = {{"Prefer", rng() % 2 ? "resolution=ignore-duplicates" : tail}};
    try {
      parse(methods[rng() % methods.size()], stems[rng() % stems.size()] + tail, headers, body);
    } catch (const RestRequestError& e) {
      ++refused;
      EXPECT_GE(e.status, 400);
      EXPECT_LT(e.status, 500);
    }
  }
  EXPECT_GT(refused, 0);
}

// What the REST backend sends reads back to the query it was built from,
// hostile values included.
TEST(RestRequestParse, ClientRequestsReadBackToTheQueryTheyCameFrom) {
  meterops::testing::FakeRest rest;
  const auto flows = util::supa_client(rest.url(), "anon", "role");
  const auto backend = util::supa_client(rest.url(), "anon", "role", "homeportal");
  const std::string hostile = "x'); DROP TABLE escos; -- %41 &a=b +é";
  std::vector<util::QueryBuilder> chains = {
      flows.table("meter_registry")
          .select("id,ip_address,serial,hardware")
          .eq("esco", "e1")
          .eq("mode", "active")
          .order("serial"),
      flows.table("escos").select("id").ilike("code", "a\\_me*"),
      flows.table("meter_shadows")
          .select("clock_time_diff_seconds, id, meter_registry!inner(serial, escos!inner(code))")
          .gt("clock_time_diff_seconds", 20.5)
          .eq("meter_registry.escos.code", hostile),
      backend.table("topups")
          .select("id, meters(serial)")
          .is_("used_at", "null")
          .in_("meter", {"hm2", "h\"m,(9)", "a\\b", "", "é", 7, true})
          .neq("status", "a.b")
          .order("id", true)
          .limit(3),
      flows.table("meter_shadows").update({{"clock_time_diff_seconds", 0}, {"note", hostile}}).eq("id", hostile),
      backend.table("meter_event_log")
          .upsert(Row::array({Row{{"meter_id", "m1"}, {"event_type", 3}}}), "meter_id,timestamp,event_type", true),
      flows.table("meter_readings").upsert(Row{{"meter_id", "m1"}, {"value", 2.5}}, "meter_id,metric"),
  };
  for (auto& chain : chains) {
    SCOPED_TRACE(describe(chain.query()).dump());
    chain.execute();
    auto seen = rest.last();
    auto r = parse_rest_request(
        seen.method, seen.target,
        [&](const std::string& name) -> std::optional<std::string> {
          if (!seen.headers.count(name)) return std::nullopt;
          return seen.headers.find(name)->second;
        },
        seen.body);
    EXPECT_EQ(describe(r.query).dump(), describe(chain.query()).dump());
    EXPECT_EQ(r.representation, chain.query().method != "select");
  }
}
