// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/pg.hpp"
#include "support/process.hpp"
#include "supabase_fixture.hpp"
#include "engine/fiber.hpp"
#include "util/supabase.hpp"

using namespace meterops;
using util::Row;

namespace {

class PgClient : public ::testing::Test {
 protected:
  void SetUp() override { db.exec(meterops::testing::kSeedSql); }
  util::Client flows() { return util::supa_client(db.url(), "anon", "role"); }
  util::Client backend() { return util::supa_client(db.url(), "anon", "role", "homeportal"); }
  meterops::testing::TestDatabase db;
};

std::string dump(const util::Response& r) { return r.data.dump(); }

}  // namespace

TEST_F(PgClient, RegistryChainsKeepSelectOrder) {
  auto rows = flows()
                  .table("meter_registry")
                  .select("id,ip_address,serial,hardware")
                  .eq("esco", "e1")
                  .eq("mode", "active")
                  .order("serial")
                  .execute();
  EXPECT_EQ(dump(rows), R"([{"id":"m2","ip_address":null,"serial":"S001","hardware":null},)"
                        R"({"id":"m1","ip_address":"10.0.0.1","serial":"S003","hardware":"P1.ax"},)"
                        R"({"id":"m4","ip_address":"","serial":"S004","hardware":"P1.bx"}])");
  auto one = flows().table("meter_registry").select("hardware,serial").eq("id", "m3").execute();
  EXPECT_EQ(dump(one), R"([{"hardware":"P3.ax","serial":"S002"}])");
  EXPECT_THROW(util::as_first_item(flows().table("meter_registry").select("serial").eq("id", "nope").execute()),
               util::LookupError);
}

TEST_F(PgClient, EscoLookupIsCaseInsensitiveAndEscapesWork) {
  auto rows = [&](const std::string& p) {
    return util::as_list(flows().table("escos").select("id").ilike("code", p).execute()).size();
  };
  EXPECT_EQ(rows("acme"), 1u);
  EXPECT_EQ(rows("a_me"), 2u);    // '_' is a pattern character unless escaped
  EXPECT_EQ(rows("a\\_me"), 1u);  // escaped: literal
  EXPECT_EQ(rows("%"), 3u);
  EXPECT_EQ(rows("\\%"), 0u);
  EXPECT_EQ(rows("*"), 3u);  // the REST interface's wildcard
}

TEST_F(PgClient, SweepSelectionNeqNeverPassesNull) {
  auto rows = util::as_list(flows()
                                .table("meter_registry")
                                .select("*")
                                .eq("esco", "e1")
                                .eq("prepay_enabled", true)
                                .neq("hardware", "P1.ax")
                                .neq("hardware", "P1.cx")
                                .execute());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "m4");
  // "*" gives every column in table order.
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "serial", "esco", "mode", "ip_address", "hardware",
                                            "firmware_version", "prepay_enabled", "created_at"}));
}

TEST_F(PgClient, ShadowsWithNestedInnerEmbeddingAndFilters) {
  auto q = flows()
               .table("meter_shadows")
               .select("clock_time_diff_seconds, id, meter_registry!inner(serial, mode, escos!inner(code))")
               .gt("clock_time_diff_seconds", 20)
               .eq("meter_registry.mode", "active")
               .eq("meter_registry.escos.code", "ACME");
  EXPECT_EQ(
      dump(q.execute()),
      R"([{"clock_time_diff_seconds":45.5,"id":"m2","meter_registry":{"serial":"S001","mode":"active","escos":{"code":"ACME"}}}])");
  auto all = flows()
                 .table("meter_shadows")
                 .select("clock_time_diff_seconds, id, meter_registry!inner(serial, mode)")
                 .gt("clock_time_diff_seconds", 20)
                 .eq("meter_registry.mode", "active")
                 .execute();
  EXPECT_EQ(util::as_list(all).size(), 2u);  // m2 and m5; m3 is inactive, m1 exactly 20
}

TEST_F(PgClient, ShadowResetByIdWritesTimestamps) {
  auto r =
      flows()
          .table("meter_shadows")
          .update({{"clock_time_diff_seconds", 0}, {"clock_time_diff_synced_at", "2024-05-01T12:00:00.123456+00:00"}})
          .eq("id", "m2")
          .execute();
  ASSERT_EQ(util::as_list(r).size(), 1u);
  EXPECT_EQ(r.data[0]["clock_time_diff_synced_at"], "2024-05-01T12:00:00.123456+00:00");
  EXPECT_EQ(db.query("SELECT clock_time_diff_seconds FROM meter_shadows WHERE id = 'm2'")[0]["clock_time_diff_seconds"],
            0);
  EXPECT_THROW(flows().table("meter_shadows").update({{"clock_time_diff_seconds", 0}}).execute(), util::GeneralError);
}

TEST_F(PgClient, EventLogNewestAndUpsertIgnoringDuplicates) {
  auto newest = flows()
                    .table("meter_event_log")
                    .select("timestamp,event_type,event_set")
                    .eq("meter_id", "m1")
                    .order("timestamp", true)
                    .limit(1)
                    .execute();
  EXPECT_EQ(dump(newest), R"([{"timestamp":"2024-01-02T10:30:00+00:00","event_type":4,"event_set":1}])");
  Row rows = Row::array(
      {Row{{"meter_id", "m1"}, {"timestamp", "2024-01-02T10:30:00+00:00"}, {"event_type", 4}, {"event_set", 1}},
       Row{{"meter_id", "m1"}, {"timestamp", "2024-01-03T00:00:00+00:00"}, {"event_type", 5}, {"event_set", 2}}});
  auto r = flows().table("meter_event_log").upsert(rows, "meter_id,timestamp,event_type", true).execute();
  EXPECT_EQ(util::as_list(r).size(), 1u);  // the duplicate is skipped silently
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM meter_event_log")[0]["n"], 3);
  EXPECT_TRUE(util::as_list(flows().table("meter_event_log").upsert(Row::array(), "meter_id", true).execute()).empty());
}

TEST_F(PgClient, ReadingsUpsertMerges) {
  auto write = [&](double v) {
    flows()
        .table("meter_readings")
        .upsert(Row::array({Row{
                    {"meter_id", "m1"}, {"metric", "import_a"}, {"value", v}, {"read_at", "2024-01-01T00:00:00Z"}}}),
                "meter_id,metric")
        .execute();
  };
  write(1.5);
  write(2.5);
  auto rows = db.query("SELECT value FROM meter_readings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["value"], 2.5);
}

TEST_F(PgClient, TopupsWithEmbeddedMeterAndFilters) {
  auto q = backend()
               .table("topups")
               .select("id, meter, token, status, meters(serial)")
               .eq("status", "wait_token_push")
               .is_("used_at", "null");
  auto all = q;
  EXPECT_EQ(dump(all.order("id").execute()),
            R"([{"id":"t1","meter":"hm1","token":"1111","status":"wait_token_push","meters":{"serial":"S003"}},)"
            R"({"id":"t2","meter":"hm2","token":"2222","status":"wait_token_push","meters":{"serial":"S001"}}])");
  auto some = q;
  EXPECT_EQ(util::as_list(some.in_("meter", {"hm2", "h\"m,(9)"}).execute()).size(), 1u);
  auto none = q;
  EXPECT_TRUE(util::as_list(none.in_("meter", {}).execute()).empty());
  backend()
      .table("topups")
      .update({{"status", "failed_token_push"}, {"notes", "No active meter found in meter_registry"}})
      .eq("id", "t2")
      .execute();
  EXPECT_EQ(db.query("SELECT notes FROM homeportal.topups WHERE id = 't2'")[0]["notes"],
            "No active meter found in meter_registry");
}

TEST_F(PgClient, MetersWithWalletsKeepNumericValues) {
  auto r = backend()
               .table("meters")
               .select("id, serial, balance, wallet, wallets(id, balance, minimum_balance, target_balance, auto_topup)")
               .order("id")
               .execute();
  EXPECT_EQ(
      dump(r),
      R"([{"id":"hm1","serial":"S003","balance":9.99,"wallet":"w1","wallets":{"id":"w1","balance":12.5,"minimum_balance":10.1,"target_balance":30,"auto_topup":true}},)"
      R"({"id":"hm2","serial":"S001","balance":20,"wallet":"w2","wallets":{"id":"w2","balance":null,"minimum_balance":5,"target_balance":null,"auto_topup":false}},)"
      R"({"id":"hm3","serial":"S009","balance":null,"wallet":null,"wallets":null}])");
  auto props = backend().table("properties").select("supply_meter").eq("esco", "he1").order("id").execute();
  EXPECT_EQ(dump(props), R"([{"supply_meter":"hm1"},{"supply_meter":"hm2"}])");
  auto metrics =
      flows().table("meter_metrics").select("name").eq("enabled", true).eq("run_frequency", "hourly").execute();
  EXPECT_EQ(dump(metrics), R"([{"name":"EnergyTotalsSyncer"}])");
}

TEST_F(PgClient, ValuesNeverBecomeSql) {
  const std::string hostile = "x'); DROP TABLE escos; --";
  EXPECT_TRUE(util::as_list(flows().table("escos").select("id").eq("code", hostile).execute()).empty());
  EXPECT_TRUE(util::as_list(flows().table("escos").select("id").ilike("code", hostile).execute()).empty());
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM escos")[0]["n"], 3);
}

TEST_F(PgClient, BadQueriesAreGeneralErrors) {
  EXPECT_THROW(flows().table("nope").select("*").execute(), util::GeneralError);
  EXPECT_THROW(flows().table("escos").select("nope").execute(), util::GeneralError);
  EXPECT_THROW(flows().table("escos").select("id,(code").execute(), util::GeneralError);
  EXPECT_THROW(flows().table("escos").select("id").eq("id\"; --", 1).execute(), util::GeneralError);
  EXPECT_THROW(flows().table("escos").select("id, wallets(id)").execute(), util::GeneralError);
  // A filter on a resource the select does not embed would otherwise match every row.
  EXPECT_THROW(flows().table("meter_shadows").select("id").eq("meter_registry.mode", "active").execute(),
               util::GeneralError);
  EXPECT_THROW(flows()
                   .table("meter_shadows")
                   .update({{"clock_time_diff_seconds", 0}})
                   .eq("id", "m1")
                   .eq("meter_registry.mode", "active")
                   .execute(),
               util::GeneralError);
  try {
    flows().table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc").execute();
    ADD_FAILURE();
  } catch (const util::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid input syntax"), std::string::npos) << e.what();
  }
}

TEST_F(PgClient, ManyThreadsShareOneClient) {
  auto client = flows();
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        try {
          auto r =
              client.table("meter_registry").select("serial").eq("id", "m" + std::to_string(1 + (t + i) % 5)).execute();
          if (r.data.size() != 1) ++errors;
        } catch (...) {
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
}

// Row-by-row reads give exactly what execute() gives, in the same order.
TEST_F(PgClient, EachGivesTheRowsOfExecuteOneByOne) {
  std::vector<util::QueryBuilder> queries = {
      flows()
          .table("meter_registry")
          .select("id,ip_address,serial,hardware")
          .eq("esco", "e1")
          .eq("mode", "active")
          .order("serial"),
      flows().table("meter_registry").select("*").order("serial", true).limit(2),
      flows()
          .table("meter_shadows")
          .select("id, meter_registry!inner(serial, escos!inner(code))")
          .eq("meter_registry.escos.code", "ACME"),
      flows().table("escos").select("id").eq("code", "no such code"),
  };
  for (const auto& q : queries) {
    Row streamed = Row::array();
    q.each([&](Row&& row) { streamed.push_back(std::move(row)); });
    EXPECT_EQ(streamed.dump(), q.execute().data.dump());
  }
}

TEST_F(PgClient, EachFailsLikeExecuteAndLeavesThePoolUsable) {
  auto client = flows();
  EXPECT_THROW(client.table("nope").select("*").each([](Row&&) {}), util::GeneralError);
  try {  // the server's error comes after the read started
    client.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc").each([](Row&&) {});
    ADD_FAILURE();
  } catch (const util::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid input syntax"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client.table("escos").update({{"code", "x"}}).eq("id", "e1").each([](Row&&) {}), util::ValueError);
  // A caller that stops half-way: its connection is dropped, not handed on busy.
  for (int i = 0; i < 30; ++i) {
    int seen = 0;
    EXPECT_THROW(client.table("meter_registry").select("id").order("serial").each([&](Row&&) {
      if (++seen == 2) throw std::runtime_error("enough");
    }),
                 std::runtime_error);
  }
  EXPECT_EQ(util::as_list(client.table("meter_registry").select("id").execute()).size(), 5u);
}

// What a refused or cut-off statement says, word for word, whether it ran
// prepared (first and again), unprepared or row by row.
TEST_F(PgClient, FailuresReadAsTheServerPutThem) {
  db.exec("CREATE VIEW ends_own_session AS SELECT pg_terminate_backend(pg_backend_pid()) AS done");
  auto client = flows();
  const std::string bad_value =
      "database select from meter_shadows failed: ERROR: invalid input syntax for type double precision: \"abc\" "
      "CONTEXT: unnamed portal parameter $1 = '...'";
  const std::string lost =
      "database connection lost during select from ends_own_session: FATAL: terminating connection due to "
      "administrator command server closed the connection unexpectedly This probably means the server terminated "
      "abnormally before or while processing the request.";
  struct Case {
    std::function<void()> call;
    std::string says;  // "GeneralError: ..." or "ConnectError: ..."
  };
  auto bad = [&] { return client.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc"); };
  const std::vector<Case> cases = {
      {[&] { bad().execute(); }, "GeneralError: " + bad_value},
      {[&] { bad().execute(); }, "GeneralError: " + bad_value},
      {[&] { bad().each([](Row&&) {}); }, "GeneralError: " + bad_value},
      {[&] {
         client.table("escos").upsert(Row{{"id", "e1"}, {"code", nullptr}}, "id").execute();
       },
       "GeneralError: database upsert into escos failed: ERROR: null value in column \"code\" of relation \"escos\" "
       "violates not-null constraint DETAIL: Failing row contains (e1, null, null)."},
      {[&] { client.table("ends_own_session").select("done").execute(); }, "ConnectError: " + lost},
      {[&] { client.table("ends_own_session").select("done").each([](Row&&) {}); }, "ConnectError: " + lost},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.says;
    } catch (const util::ConnectError& e) {
      EXPECT_EQ(std::string("ConnectError: ") + e.what(), c.says);
    } catch (const util::GeneralError& e) {
      EXPECT_EQ(std::string("GeneralError: ") + e.what(), c.says);
    }
  }
  EXPECT_EQ(util::as_list(client.table("escos").select("id").execute()).size(), 3u);
}

// Fibers' statements share connections (pipeline mode): each fiber gets its
// own answer, a failing statement fails alone and reads as ever, and the
// fibers together hold no more connections than the pool allows.
TEST_F(PgClient, StatementsOfManyFibersShareConnectionsAndKeepTheirOwnAnswers) {
  db.exec(
      "CREATE VIEW meterops_connections AS SELECT count(*)::int AS n FROM pg_stat_activity "
      "WHERE application_name = 'meterops' AND datname = current_database()");
  auto client = flows();
  client.table("escos").select("id").execute();  // the catalog is read
  auto serial_of = [&](const std::string& id) -> std::string {
    return util::as_first_item(client.table("meter_registry").select("serial").eq("id", id).execute())["serial"];
  };
  const std::vector<std::string> serials = {"S003", "S001", "S002", "S004", "S005"};
  const std::string bad_value =
      "database select from meter_shadows failed: ERROR: invalid input syntax for type double precision: \"abc\" "
      "CONTEXT: unnamed portal parameter $1 = '...'";
  const std::string null_code =
      "database upsert into escos failed: ERROR: null value in column \"code\" of relation \"escos\" "
      "violates not-null constraint DETAIL: Failing row contains (e1, null, null).";
  constexpr int kFibers = 60;
  // As every answer comes, and gathered over a window (the statements of a
  // round leave together).
  for (auto gather : {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
    SCOPED_TRACE("gather " + std::to_string(gather.count()) + " us");
    std::vector<std::string> got(kFibers), want(kFibers);
    std::atomic<int> next{0};
    std::atomic<int> most_connections{0};
    util::run_fibers(util::FiberRunOptions{.threads = 2, .fibers = kFibers, .gather = gather, .gather_from = 1}, [&] {
      int i = next++;
      auto say = [&](const std::function<std::string()>& call) {
        try {
          return call();
        } catch (const util::GeneralError& e) {
          return std::string("GeneralError: ") + e.what();
        }
      };
      std::string id = "m" + std::to_string(1 + i % 5);
      for (int round = 0; round < 3; ++round) {
        switch ((i + round) % 4) {
          case 0:
            got[i] += say([&] { return serial_of(id); }) + "|";
            want[i] += serials[i % 5] + "|";
            break;
          case 1:
            got[i] += say([&] {
                        client.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc").execute();
                        return std::string("no error");
                      }) +
                      "|";
            want[i] += "GeneralError: " + bad_value + "|";
            break;
          case 2:
            got[i] += say([&] {
                        client.table("escos").upsert(Row{{"id", "e1"}, {"code", nullptr}}, "id").execute();
                        return std::string("no error");
                      }) +
                      "|";
            want[i] += "GeneralError: " + null_code + "|";
            break;
          default:
            client.table("meter_shadows")
                .update({{"clock_time_diff_seconds", 100 + i}})
                .eq("id", "x" + std::to_string(i))
                .execute();
            got[i] += say([&] { return serial_of(id); }) + "|";
            want[i] += serials[i % 5] + "|";
        }
        int open = util::as_first_item(client.table("meterops_connections").select("n").execute())["n"].get<int>();
        for (int seen = most_connections.load(); open > seen && !most_connections.compare_exchange_weak(seen, open);) {
        }
      }
    });
    for (int i = 0; i < kFibers; ++i) EXPECT_EQ(got[i], want[i]) << "fiber " << i;
    EXPECT_GE(most_connections.load(), 1);
    EXPECT_LE(most_connections.load(), 20);  // the pool's default size
    EXPECT_EQ(util::as_list(client.table("escos").select("id").execute()).size(), 3u);
  }
}

// Statements the server holds for the connection that runs the query; each
// test's database has its own pool, and one thread always gets back the
// same connection.
class PgPrepared : public PgClient {
 protected:
  void SetUp() override {
    PgClient::SetUp();
    db.exec(R"SQL(
      CREATE VIEW prepared_here AS SELECT count(*)::int AS n FROM pg_prepared_statements;
      -- What a pooler in transaction mode does to a client: the next request
      -- lands on a session that never saw its statements.
      CREATE FUNCTION forget_statements() RETURNS int LANGUAGE plpgsql VOLATILE AS
        $$ BEGIN EXECUTE 'DEALLOCATE ALL'; RETURN 1; END $$;
      CREATE VIEW forgetful AS SELECT forget_statements() AS done;
    )SQL");
  }
  int prepared(const util::Client& c) {
    return util::as_first_item(c.table("prepared_here").select("n").execute())["n"].get<int>();
  }
  std::string serial_of(const util::Client& c, const std::string& id) {
    return util::as_first_item(c.table("meter_registry").select("serial").eq("id", id).execute())["serial"];
  }
};

TEST_F(PgPrepared, EachStatementIsPreparedOnceAndReusedWithOtherValues) {
  auto client = flows();
  EXPECT_EQ(prepared(client), 1);  // the count's own statement
  EXPECT_EQ(serial_of(client, "m1"), "S003");
  EXPECT_EQ(prepared(client), 2);
  for (const auto& [id, serial] : std::vector<std::pair<std::string, std::string>>{
           {"m2", "S001"}, {"m3", "S002"}, {"m4", "S004"}, {"m1", "S003"}}) {
    EXPECT_EQ(serial_of(client, id), serial);
  }
  EXPECT_THROW(util::as_first_item(client.table("meter_registry").select("serial").eq("id", "none").execute()),
               util::LookupError);
  EXPECT_EQ(prepared(client), 2);
  // Writes too, and a second write with other values changes only its row.
  for (int round = 0; round < 2; ++round) {
    client.table("meter_shadows")
        .update({{"clock_time_diff_seconds", 7 + round}})
        .eq("id", "m" + std::to_string(1 + round))
        .execute();
  }
  EXPECT_EQ(prepared(client), 3);
  auto rows = db.query(
      "SELECT id, clock_time_diff_seconds::float8 AS d FROM meter_shadows WHERE id IN ('m1','m2') ORDER BY id");
  EXPECT_EQ(rows.dump(), R"([{"id":"m1","d":7},{"id":"m2","d":8}])");
}

TEST_F(PgPrepared, ShapesThatVaryWithTheDataStopAtTheCap) {
  auto client = flows();
  for (int n = 1; n <= 80; ++n) {  // `in` lists of 1..80 values: 80 statement texts
    std::vector<Row> ids;
    for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(1 + i % 5));
    auto rows = util::as_list(client.table("meter_registry").select("id").in_("id", ids).execute());
    ASSERT_EQ(rows.size(), std::min(n, 5)) << n;
  }
  EXPECT_EQ(prepared(client), 64);  // the count's own statement no longer fits
  EXPECT_EQ(serial_of(client, "m3"), "S002");
}

TEST_F(PgPrepared, ASessionThatLostItsStatementsIsServedUnprepared) {
  auto client = flows();
  EXPECT_EQ(serial_of(client, "m1"), "S003");
  client.table("forgetful").select("done").execute();  // the session drops every statement
  EXPECT_EQ(serial_of(client, "m2"), "S001");          // not found: run again without one
  EXPECT_EQ(serial_of(client, "m4"), "S004");
  EXPECT_EQ(prepared(client), 0);  // the pool stopped preparing
  auto other = flows();            // another client of the same database shares the pool
  EXPECT_EQ(serial_of(other, "m3"), "S002");
  EXPECT_EQ(prepared(other), 0);
}

TEST_F(PgPrepared, FailuresReadAsWithoutPreparedStatements) {
  db.exec("CREATE TABLE gone_later (id text)");
  auto client = flows();
  auto failure = [&](const util::QueryBuilder& q) -> std::string {
    try {
      q.execute();
    } catch (const util::GeneralError& e) {
      return e.what();
    }
    return "no failure";
  };
  // A value the server refuses when the statement is run (once when it is
  // prepared, once when it is reused), and a statement it refuses to prepare
  // (its table went after the catalog was read).
  auto cases = [&] {
    return std::vector<std::string>{
        failure(client.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc")),
        failure(client.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc")),
        failure(client.table("gone_later").select("id")),
    };
  };
  EXPECT_EQ(serial_of(client, "m1"), "S003");  // the catalog is read
  db.exec("DROP TABLE gone_later");
  auto prepared_failures = cases();
  EXPECT_EQ(prepared(client), 3);  // the count, the serial, the bad value's statement
  client.table("forgetful").select("done").execute();
  EXPECT_EQ(serial_of(client, "m1"), "S003");
  ASSERT_EQ(prepared(client), 0);
  auto plain_failures = cases();
  EXPECT_EQ(prepared_failures, plain_failures);
  EXPECT_NE(plain_failures[0].find("invalid input syntax for type double precision: \"abc\""), std::string::npos)
      << plain_failures[0];
  EXPECT_NE(plain_failures[2].find("relation \"public.gone_later\" does not exist"), std::string::npos)
      << plain_failures[2];
}

TEST(PgClientConnect, ClosedPortIsAConnectErrorWithoutThePassword) {
  std::string at = "@127.0.0.1:" + std::to_string(meterops::testing::free_port()) + "/x";
  // libpq reads a password up to its first '@' and the rest as the host,
  // which its own message would then quote: such a URL is refused before
  // any connection, its password masked.
  for (const std::string user : {"postgres:pw@s3cret", "postgres:pw@s3%63ret", "postgres:pw@@s3cret@"}) {
    try {
      util::supa_client("postgresql://" + user + at, "k", "r");
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3c"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("write it as %40"), std::string::npos) << e.what();
    }
  }
  for (const std::string user : {"postgres:s3cret-pw", "postgres:pw%40s3cret"}) {
    auto client = util::supa_client("postgresql://" + user + at, "k", "r");
    try {
      client.table("escos").select("id").execute();
      ADD_FAILURE();
    } catch (const util::ConnectError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3c"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("cannot connect to the database at postgresql://postgres:***@127.0.0.1:"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(util::supa_client("ftp://x", "k", "r"), util::ValueError);
}
