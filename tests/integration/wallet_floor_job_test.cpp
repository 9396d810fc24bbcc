// wallet_floor_job runs as processes against PostgreSQL and
// mediator_sim; the database state and the sim's call journal are checked.
#include <gtest/gtest.h>

#include "fleet_ops_fixture.hpp"

TEST(WalletFloorJob, EnvironmentChecksAndUsageErrors) {
  Fixture f;
  expect_cli_cases(
      f, "wallet_floor_job",
      {
          {{},
           {{"SUPABASE_URL", std::nullopt}},
           2,
           "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
          {{}, {{"PUBLIC_BACKEND_ROLE_KEY", std::nullopt}}, 3, "Environment variable PUBLIC_BACKEND_ROLE_KEY not set."},
          {{}, {{"FLY_REGION", ""}}, 4, "Environment variable FLY_REGION not set."},
          {{}, {{"MEDIATOR_SERVER", std::nullopt}}, 5, "Environment variable MEDIATOR_SERVER not set."},
      });
}

TEST(WalletFloorJob, WalletFloorReportIsExact) {
  Fixture f(json{{"S5", {{"balance", 2.5}}},
                 {"S6", {{"balance", 10}}},
                 {"S9", {{"fail", {{"operation", "*"}, {"status", "UNAVAILABLE"}}}}}});
  auto r = run("wallet_floor_job", {}, f.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n=== METERS NEEDING TOPUP ===\n"
            "\nMeter ID: hm5\n  Serial: S5\n  Meter Balance: 2.5\n  Wallet ID: w3\n  Wallet Minimum Balance: 10\n"
            "  Wallet Target Balance: 20\n  Wallet Current Balance: 1\n"
            "\nTotal meters needing topup: 1\n=== END RESULTS ===\n\n");
  EXPECT_TRUE(has(r.err, "Meter has no associated wallet"));
  EXPECT_TRUE(has(r.err, "Meter below minimum but auto_topup disabled"));
  EXPECT_TRUE(has(r.err, "Meter balance is now above minimum (likely topped up)"));
  EXPECT_TRUE(has(r.err, "Failed to fetch latest balance from meter"));
  EXPECT_TRUE(has(r.err, "Found 1 meters needing topup"));
  // 10.1 against 10.10 is equal: hm3 is not below its floor and is never read.
  for (const auto& c : f.sim.journal()) EXPECT_NE(c["serial"], "S3");
}

namespace {

// rest_gateway over `database_url` on a free loopback port: the REST backend
// reading what PostgREST would answer.
struct RestGateway {
  mt::TempDir dir;
  std::unique_ptr<mt::BackgroundProcess> proc;
  std::string url;
  explicit RestGateway(const std::string& database_url) {
    proc = std::make_unique<mt::BackgroundProcess>(
        mt::bin_path("rest_gateway"), std::vector<std::string>{"--database", database_url, "--listen", "127.0.0.1:0",
                                                               "--port-file", dir.file("port")});
    auto port = mt::wait_for_file(dir.file("port"));
    if (!port) throw std::runtime_error("rest_gateway did not start: " + proc->stderr_text());
    url = "http://127.0.0.1:" + std::to_string(std::stoi(*port));
  }
};

// One meter per case, each with a wallet of its own: balance and minimum as
// written into numeric columns, and whether the balance is below.
struct Floor {
  const char* balance;
  const char* minimum;
  bool below;
};

const Floor kFloors[] = {
    {"9.9999999999999999", "10", true},                                           // 17 digits: a double reads 10
    {"10.000000000000000001", "10", false},                                       // 20
    {"10", "10.0000000000000000000000000001", true},                              // 30
    {"10.00000000000000000000000000", "10", false},                               // equal, however written
    {"123456789012345678.9", "123456789012345679", true},                         // 19 and 18
    {"123456789012345679.00000000001", "123456789012345679", false},              // 29
    {"-0.00000000000000000000000000001", "0", true},                              // 30 (as a coefficient 1)
    {"99999999999999999999999999999.9", "100000000000000000000000000000", true},  // 30
    {"0.30000000000000000000000000001", "0.3", false},                            // 30
    {"0.29999999999999999999999999999", "0.3", true},                             // 29
    {"1000000000000000000000000000.01", "1000000000000000000000000000.001", false},
};

std::string floors_sql() {
  std::string sql;
  int i = 0;
  for (const auto& f : kFloors) {
    std::string n = std::to_string(++i);
    sql += "INSERT INTO homeportal.wallets (id, balance, minimum_balance, auto_topup) VALUES ('w" + n + "', " +
           f.balance + ", " + f.minimum + ", false);\n";
    sql += "INSERT INTO homeportal.meters (id, serial, balance, wallet) VALUES ('hm" + n + "', 'F" + n + "', " +
           f.balance + ", 'w" + n + "');\n";
  }
  // Two with automatic top-up: the fresh reading (a double from the meter)
  // decides against the exact minimum.
  sql += R"SQL(
INSERT INTO homeportal.wallets (id, balance, minimum_balance, target_balance, auto_topup) VALUES
  ('wa', 0.1000000000000000000000000001, 10.0000000000000000000000000001, 20.000000000000000000005, true),
  ('wb', 5, 10.0000000000000000000000000001, NULL, true);
INSERT INTO homeportal.meters (id, serial, balance, wallet) VALUES
  ('hma', 'A1', 9.99999999999999999999, 'wa'), ('hmb', 'B1', 9.99999999999999999999, 'wb');
)SQL";
  return sql;
}

}  // namespace

// Balances and minimums keep every digit the database holds, through either
// backend, up to the comparison: 17 to 30 significant digits either side of
// the minimum decide exactly as written.
TEST(WalletFloorJob, BalancesCompareExactlyThroughBothBackends) {
  mt::TestDatabase db;
  db.exec(floors_sql());
  // A1 reads exactly 10 (below 10.0000...1), B1 reads 10.5 (above).
  mt::MediatorSim sim(json{{"A1", {{"balance", 10}}}, {"B1", {{"balance", 10.5}}}});
  RestGateway gateway(db.url());
  for (const auto& [backend, url] : {std::pair<std::string, std::string>{"direct", db.url()}, {"REST", gateway.url}}) {
    SCOPED_TRACE(backend);
    auto r = run("wallet_floor_job", {},
                 {{"SUPABASE_URL", url},
                  {"SUPABASE_ANON_KEY", "anon"},
                  {"PUBLIC_BACKEND_ROLE_KEY", "backend-secret"},
                  {"FLY_REGION", "lhr"},
                  {"MEDIATOR_SERVER", sim.address()},
                  {"LOG_FORMAT", "json"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, json> disabled;
    for (const auto& l : mt::log_events(r.err, "Meter below minimum but auto_topup disabled")) {
      disabled[l["serial"].get<std::string>()] = l;
    }
    int i = 0;
    for (const auto& f : kFloors) {
      std::string serial = "F" + std::to_string(++i);
      SCOPED_TRACE(serial + ": " + f.balance + " against " + f.minimum);
      ASSERT_EQ(disabled.count(serial), f.below ? 1u : 0u);
      if (f.below) {
        // The log shows each value as the database holds it.
        EXPECT_EQ(disabled[serial]["meter_balance"], f.balance);
        EXPECT_EQ(disabled[serial]["wallet_minimum_balance"], f.minimum);
      }
    }
    EXPECT_EQ(r.out,
              "\n=== METERS NEEDING TOPUP ===\n"
              "\nMeter ID: hma\n  Serial: A1\n  Meter Balance: 10.0\n  Wallet ID: wa\n"
              "  Wallet Minimum Balance: 10.0000000000000000000000000001\n"
              "  Wallet Target Balance: 20.000000000000000000005\n"
              "  Wallet Current Balance: 0.1000000000000000000000000001\n"
              "\nTotal meters needing topup: 1\n=== END RESULTS ===\n\n");
    auto above = mt::log_events(r.err, "Meter balance is now above minimum (likely topped up)");
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0]["serial"], "B1");
  }
  // Only the two meters with automatic top-up were read, once per run.
  EXPECT_EQ(sim.calls("prepay_balance").size(), 4u);
}

// A balance that is not a number keeps its error, whichever backend.
TEST(WalletFloorJob, BalanceThatIsNotANumberEndsTheRun) {
  mt::TestDatabase db;
  db.exec(R"SQL(
INSERT INTO homeportal.wallets (id, balance, minimum_balance, auto_topup) VALUES ('w1', 1, 10, true);
INSERT INTO homeportal.meters (id, serial, balance, wallet) VALUES ('hm1', 'S1', 'NaN', 'w1');
)SQL");
  mt::MediatorSim sim;
  RestGateway gateway(db.url());
  for (const auto& url : {db.url(), gateway.url}) {
    SCOPED_TRACE(url);
    auto r = run("wallet_floor_job", {},
                 {{"SUPABASE_URL", url},
                  {"SUPABASE_ANON_KEY", "anon"},
                  {"PUBLIC_BACKEND_ROLE_KEY", "backend-secret"},
                  {"FLY_REGION", "lhr"},
                  {"MEDIATOR_SERVER", sim.address()}});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_TRUE(has(r.err, "Failure occurred during wallet_floor job")) << r.err;
    EXPECT_TRUE(has(r.err, "balance is not a number")) << r.err;
  }
  EXPECT_TRUE(sim.journal().empty());
}
