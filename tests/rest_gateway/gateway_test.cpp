// The REST backend over HTTPS against rest_gateway, which runs each request
// through the direct backend on a real PostgreSQL: both backends must give
// the same rows and leave the same tables.
#include <functional>

#include <gtest/gtest.h>

#include "support/pg.hpp"
#include "support/process.hpp"
#include "db/supabase_fixture.hpp"
#include "util/supabase.hpp"

using namespace meterops;
using meterops::testing::BackgroundProcess;
using meterops::testing::TempDir;
using util::Row;

namespace {

// A throw-away CA and a certificate for 127.0.0.1 signed by it, made once;
// the REST backend trusts the CA through SUPABASE_CA_FILE (read once per
// process, so set before any client runs).
const TempDir& certificates() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    auto openssl = [&](std::vector<std::string> args) {
      meterops::testing::ProcessOptions in_dir;
      in_dir.cwd = d->path();
      auto r = meterops::testing::run_process("/usr/bin/openssl", args, in_dir);
      if (r.status != 0) throw std::runtime_error("openssl " + args[0] + ": " + r.err);
    };
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=meterops test CA", "-keyout",
             "ca.key", "-out", "ca.pem"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out",
             "server.csr"});
    meterops::testing::write_file(d->file("san.ext"), "subjectAltName=IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
             "-extfile", "san.ext", "-out", "server.pem"});
    setenv("SUPABASE_CA_FILE", d->file("ca.pem").c_str(), 1);
    return d;
  }();
  return *dir;
}

// rest_gateway over `database_url`, on a free loopback port, with TLS.
class Gateway {
 public:
  explicit Gateway(const std::string& database_url, int delay_ms = 2,
                   const meterops::testing::ProcessOptions& options = {}) {
    const auto& certs = certificates();
    proc_ = std::make_unique<BackgroundProcess>(
        meterops::testing::bin_path("rest_gateway"),
        std::vector<std::string>{"--database", database_url, "--listen", "127.0.0.1:0", "--port-file",
                                 dir_.file("port"), "--stats-file", dir_.file("stats"), "--delay-ms",
                                 std::to_string(delay_ms), "--tls-cert", certs.file("server.pem"), "--tls-key",
                                 certs.file("server.key")},
        options);
    auto port = meterops::testing::wait_for_file(dir_.file("port"));
    if (!port) throw std::runtime_error("rest_gateway did not start: " + proc_->stderr_text());
    port_ = std::stoi(*port);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Stops the gateway and returns its counters.
  Row stop() {
    EXPECT_EQ(proc_->stop(), 0) << proc_->stderr_text();
    return Row::parse(meterops::testing::read_file(dir_.file("stats")));
  }
  std::string log() const { return proc_->stderr_text(); }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
  int port_ = 0;
};

// Rows as written back, less the insert time each database stamped itself.
Row without_created_at(Row rows) {
  for (auto& row : rows) row.erase("created_at");
  return rows;
}

class RestGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates(); }
  void SetUp() override {
    direct_db.exec(meterops::testing::kSeedSql);
    gateway_db.exec(meterops::testing::kSeedSql);
  }
  meterops::testing::TestDatabase direct_db;
  meterops::testing::TestDatabase gateway_db;
};

}  // namespace

TEST_F(RestGateway, RestAndDirectBackendsGiveTheSameRowsAndTables) {
  Gateway gateway(gateway_db.url());
  struct Clients {
    util::Client flows, backend;
  };
  const Clients direct{util::supa_client(direct_db.url(), "anon", "role"),
                       util::supa_client(direct_db.url(), "anon", "role", "homeportal")};
  const Clients rest{util::supa_client(gateway.url(), "anon", "role"),
                     util::supa_client(gateway.url(), "anon", "role", "homeportal")};
  const std::string hostile = "x'); DROP TABLE escos; -- %41 &a=b +é";
  using Chain = std::function<util::QueryBuilder(const Clients&)>;
  const std::vector<Chain> chains = {
      [](auto& c) {
        return c.flows.table("meter_registry")
            .select("id,ip_address,serial,hardware")
            .eq("esco", "e1")
            .eq("mode", "active")
            .order("serial");
      },
      [](auto& c) { return c.flows.table("escos").select("id").ilike("code", "a\\_me"); },
      [](auto& c) { return c.flows.table("escos").select("*").ilike("code", "*").order("id", true).limit(2); },
      [&](auto& c) { return c.flows.table("escos").select("id").eq("code", hostile); },
      [](auto& c) {
        return c.flows.table("meter_registry")
            .select("id,serial,hardware")
            .eq("esco", "e1")
            .eq("prepay_enabled", true)
            .neq("hardware", "P1.ax");
      },
      [](auto& c) {
        return c.flows.table("meter_shadows")
            .select("clock_time_diff_seconds, id, meter_registry!inner(serial, mode, escos!inner(code))")
            .gt("clock_time_diff_seconds", 20)
            .eq("meter_registry.mode", "active")
            .order("id");
      },
      [](auto& c) {
        return c.backend.table("topups")
            .select("id, meter, token, status, meters(serial)")
            .eq("status", "wait_token_push")
            .is_("used_at", "null")
            .in_("meter", {"hm2", "h\"m,(9)", "hm1"})
            .order("id");
      },
      [](auto& c) {
        return c.backend.table("meters")
            .select("id, balance, wallets(id, balance, minimum_balance, auto_topup)")
            .order("id");
      },
      // Writes: a conditional claim twice (the second finds nothing), a merge
      // upsert twice, an upsert that skips its duplicate.
      [](auto& c) {
        return c.backend.table("topups")
            .update({{"status", "pushing_token"}})
            .eq("id", "t1")
            .eq("status", "wait_token_push");
      },
      [](auto& c) {
        return c.backend.table("topups")
            .update({{"status", "pushing_token"}})
            .eq("id", "t1")
            .eq("status", "wait_token_push");
      },
      [&](auto& c) {
        return c.flows.table("meter_shadows")
            .update({{"clock_time_diff_seconds", 0}, {"clock_time_diff_synced_at", "2024-05-01T12:00:00.123456+00:00"}})
            .in_("id", {"m2", "m3"});
      },
      [](auto& c) {
        return c.flows.table("meter_readings")
            .upsert(
                Row::array({Row{
                    {"meter_id", "m1"}, {"metric", "import_a"}, {"value", 1.5}, {"read_at", "2024-01-01T00:00:00Z"}}}),
                "meter_id,metric");
      },
      [](auto& c) {
        return c.flows.table("meter_readings")
            .upsert(
                Row{{"meter_id", "m1"}, {"metric", "import_a"}, {"value", 2.5}, {"read_at", "2024-01-02T00:00:00Z"}},
                "meter_id,metric");
      },
      [](auto& c) {
        return c.flows.table("meter_event_log")
            .upsert(Row::array({Row{{"meter_id", "m1"},
                                    {"timestamp", "2024-01-02T10:30:00+00:00"},
                                    {"event_type", 4},
                                    {"event_set", 1}},
                                Row{{"meter_id", "m1"},
                                    {"timestamp", "2024-01-03T00:00:00+00:00"},
                                    {"event_type", 5},
                                    {"event_set", 2}}}),
                    "meter_id,timestamp,event_type", true);
      },
  };
  for (std::size_t i = 0; i < chains.size(); ++i) {
    SCOPED_TRACE("chain " + std::to_string(i));
    auto expected = chains[i](direct).execute();
    auto got = chains[i](rest).execute();
    EXPECT_EQ(without_created_at(got.data).dump(), without_created_at(expected.data).dump());
  }
  for (const std::string sql :
       {"SELECT * FROM escos ORDER BY 1", "SELECT * FROM meter_shadows ORDER BY 1",
        "SELECT * FROM meter_readings ORDER BY 1, 2", "SELECT * FROM meter_event_log ORDER BY 1, 2, 3",
        "SELECT id, meter, token, status, used_at FROM homeportal.topups ORDER BY 1"}) {
    EXPECT_EQ(gateway_db.query(sql).dump(), direct_db.query(sql).dump()) << sql;
  }

  // Refusals of the database reach the REST client as errors with its message.
  const std::vector<std::pair<Chain, std::string>> refused = {
      {[](auto& c) { return c.flows.table("nope").select("*"); }, "does not exist"},
      {[](auto& c) { return c.flows.table("meter_shadows").select("id").gt("clock_time_diff_seconds", "abc"); },
       "invalid input syntax"},
      {[](auto& c) { return c.flows.table("meter_shadows").select("id").eq("meter_registry.mode", "active"); },
       "not an embedded resource"},
  };
  for (const auto& [chain, message] : refused) {
    SCOPED_TRACE(message);
    EXPECT_THROW(chain(direct).execute(), util::GeneralError);
    try {
      chain(rest).execute();
      ADD_FAILURE() << "no error";
    } catch (const util::ConnectError& e) {
      ADD_FAILURE() << e.what();
    } catch (const util::GeneralError& e) {
      EXPECT_NE(std::string(e.what()).find("HTTP 400"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }

  // One thread, one kept connection: a single TLS handshake for everything.
  auto stats = gateway.stop();
  EXPECT_EQ(stats["requests"], chains.size() + refused.size()) << stats;
  EXPECT_EQ(stats["failed"], refused.size()) << stats;
  EXPECT_EQ(stats["connections"], 1) << stats;
  EXPECT_EQ(stats["tls_handshakes"], 1) << stats;
}

TEST_F(RestGateway, WithoutKeepAliveEveryRequestOpensAConnectionAndAHandshake) {
  Gateway gateway(gateway_db.url(), 0);
  util::set_http_keep_alive(false);
  auto rest = util::supa_client(gateway.url(), "anon", "role");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(util::as_list(rest.table("escos").select("id").execute()).size(), 3u);
  }
  util::set_http_keep_alive(true);
  auto stats = gateway.stop();
  EXPECT_EQ(stats["requests"], 4) << stats;
  EXPECT_EQ(stats["connections"], 4) << stats;
  EXPECT_EQ(stats["tls_handshakes"], 4) << stats;
}

TEST_F(RestGateway, KeysAndPasswordsStayOutOfAnswersAndLogs) {
  // A database that cannot be reached: the REST client gets the gateway's 503.
  const std::string closed =
      "postgresql://postgres:hush-pw@127.0.0.1:" + std::to_string(meterops::testing::free_port()) + "/x";
  meterops::testing::ProcessOptions debug_log;
  debug_log.env = {{"LOG_LEVEL", "debug"}};
  Gateway gateway(closed, 0, debug_log);
  auto rest = util::supa_client(gateway.url(), "anon-hush", "role-hush");
  try {
    rest.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::GeneralError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("HTTP 503"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot connect to the database"), std::string::npos) << text;
    EXPECT_EQ(text.find("hush"), std::string::npos) << text;
  }
  gateway.stop();
  EXPECT_EQ(gateway.log().find("hush"), std::string::npos) << gateway.log();
}

TEST(RestGatewayProgram, BadCommandLinesAreUsageErrors) {
  const auto& certs = certificates();
  const std::string db = "postgresql://postgres@127.0.0.1:1/x";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--database"},
      {{"--database", "https://example.invalid"}, "postgres://"},
      {{"--database", db, "--tls-cert", certs.file("server.pem")}, "go together"},
      {{"--database", db, "--tls-cert", certs.file("nope.pem"), "--tls-key", certs.file("server.key")}, "cannot read"},
      {{"--database", db, "--tls-cert", certs.file("san.ext"), "--tls-key", certs.file("server.key")}, "not a usable"},
      {{"--database", db, "--listen", "127.0.0.1"}, "HOST:PORT"},
      {{"--database", db, "--listen", "127.0.0.1:70000"}, "HOST:PORT"},
      {{"--database", db, "--delay-ms", "-1"}, "--delay-ms"},
  };
  for (const auto& [args, message] : cases) {
    meterops::testing::ProcessOptions bounded;
    bounded.timeout = std::chrono::seconds(20);
    auto r = meterops::testing::run_process(meterops::testing::bin_path("rest_gateway"), args, bounded);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}
