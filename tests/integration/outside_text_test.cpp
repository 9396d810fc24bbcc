// Text from outside (answer bodies, error texts, status messages, file
// names) that is not valid UTF-8, or is cut inside a character, is shown with
// U+FFFD through every program that shows it; nothing crashes on it.
#include <fstream>

#include <gtest/gtest.h>

#include "fleet_ops_fixture.hpp"
#include "support/fake_machines.hpp"
#include "db/supabase_fake_rest.hpp"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

void expect_clean(const mt::ProcessResult& r) {
  for (const char* crash : {"incomplete UTF-8", "invalid UTF-8", "json.exception", "terminate called"}) {
    EXPECT_FALSE(has(r.out + r.err, crash)) << r.err;
  }
}

}  // namespace

TEST(OutsideText, PlatformBodyCutInsideACharacterIsAWarningAndAnEmptyList) {
  mt::FakeMachines fly;
  fly.add_mediator("id1", "S1", "m1");
  // The shown part ends after the first byte of a two-byte character.
  std::string body = std::string(299, 'x') + "\xC3\xA9 and \xFF more";
  fly.fail_next("list", 1, 502, body);
  mt::ProcessOptions o;
  o.env = {{"FLY_API_TOKEN", "fly-token-secret"},
           {"FLY_API_HOSTNAME", fly.url()},
           {"MEDIATOR_APP", "mediators-acme"},
           {"LOG_FORMAT", std::nullopt},
           {"LOG_LEVEL", std::nullopt}};
  for (const char* format : {"json", "console"}) {
    SCOPED_TRACE(format);
    o.env["LOG_FORMAT"] = format;
    fly.fail_next("list", 1, 502, body);
    auto r = mt::run_process(mt::bin_path("mediator_ctl"), {"list"}, o);
    EXPECT_EQ(r.status, 1) << r.err;  // a failed list is no empty fleet
    expect_clean(r);
    EXPECT_TRUE(has(r.err, "failed to get machines")) << r.err;
    EXPECT_TRUE(has(r.err, "HTTP 502: " + std::string(20, 'x'))) << r.err;
    EXPECT_TRUE(has(r.err, std::string(10, 'x') + (std::string(format) == "json" ? "\\ufffd" : kReplacement)) ||
                has(r.err, std::string(10, 'x') + kReplacement))
        << r.err;
    EXPECT_FALSE(has(r.out, "id1")) << r.out;  // nothing listed from a failed answer
    EXPECT_FALSE(has(r.out + r.err, "fly-token-secret"));
  }
}

TEST(OutsideText, RestErrorBodyIsShownWithTheBadBytesReplaced) {
  mt::FakeRest rest;
  rest.answer(500, "bad \xFF gateway \xE2\x82");
  mt::ProcessOptions o;
  o.env = {{"SUPABASE_URL", rest.url()},
           {"SUPABASE_ANON_KEY", "anon"},
           {"FLOWS_ROLE_KEY", "flows-secret"},
           {"MEDIATOR_SERVER", "127.0.0.1:1"},
           {"LOG_FORMAT", std::nullopt}};
  auto r = mt::run_process(mt::bin_path("fleet_sync"), {"--freq", "hourly", "--esco", "ACME"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_clean(r);
  EXPECT_TRUE(has(r.err, "failed with HTTP 500: bad " + kReplacement + " gateway " + kReplacement)) << r.err;
  EXPECT_FALSE(has(r.out + r.err, "flows-secret"));
}

TEST(OutsideText, PostgresErrorTextInAnotherEncodingIsShownReplaced) {
  Fixture f;
  // Every read of escos fails with a message that, in LATIN1, is not UTF-8.
  f.db.exec(R"SQL(
    ALTER TABLE escos RENAME TO escos_stored;
    CREATE FUNCTION refuse_read() RETURNS boolean LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'lecture refusée'; END $$;
    CREATE VIEW escos AS SELECT * FROM escos_stored WHERE refuse_read();
  )SQL");
  Env env = f.env();
  std::string url = f.db.url();
  env["SUPABASE_URL"] = url + (url.find('?') == std::string::npos ? "?" : "&") + "client_encoding=LATIN1";
  auto r = run("fleet_sync", {"--freq", "hourly", "--esco", "ACME"}, env);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_clean(r);
  EXPECT_TRUE(has(r.err, "lecture refus" + kReplacement + "e")) << r.err;
  EXPECT_TRUE(f.sim.journal().empty());
}

TEST(OutsideText, MediatorStatusMessageIsLoggedReplacedAndTheRunGoesOn) {
  Fixture f(
      json{{"S1", {{"fail", {{"operation", "*"}, {"status", "INTERNAL"}, {"message_hex", "6d6574657220c328"}}}}}});
  f.db.exec("INSERT INTO meter_metrics (name, run_frequency, enabled) VALUES ('ModelCodeSyncer', 'hourly', true)");
  for (const char* format : {"json", "console"}) {
    SCOPED_TRACE(format);
    Env env = f.env();
    env["LOG_FORMAT"] = format;
    auto r = run("fleet_sync", {"--freq", "hourly", "--esco", "ACME"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_clean(r);
    EXPECT_TRUE(
        has(r.err + r.out, "meter " + (std::string(format) == "json" ? std::string("\\ufffd") : kReplacement) + "(") ||
        has(r.err + r.out, "meter " + kReplacement + "("))
        << r.err;
  }
}

TEST(OutsideText, FileNamesThatAreNotUtf8AreListedReplaced) {
  mt::TempDir a, b;
  std::ofstream(fs::path(a.path()) / "day\xFF_2024-01-01.csv") << "x";
  std::ofstream(fs::path(a.path()) / "same.csv") << "y";
  std::ofstream(fs::path(b.path()) / "same.csv") << "y";
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    std::vector<std::string> args{a.path(), b.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run("replica_diff", args, {});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_clean(r);
    EXPECT_TRUE(has(r.out, "day" + kReplacement + "_2024-01-01.csv") || has(r.out, "day\\ufffd_2024-01-01.csv"))
        << r.out;
  }
}
