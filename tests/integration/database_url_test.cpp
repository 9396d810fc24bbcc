// Malformed database and platform URLs end every program at start with
// status 1 and one line naming the setting, the URL's password masked; no
// connection is attempted and nothing secret appears in any output.
// ctest-label: concurrency (a loopback listener runs on a thread; the programs start threads)
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/text.hpp"
#include "support/tcp_proxy.hpp"

namespace mt = meterops::testing;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(DatabaseUrl, MalformedUrlsAreRefusedAtStartWithoutTheirSecrets) {
  // Anything that does connect would be counted here.
  mt::TcpProxy listener(mt::free_port());
  listener.freeze();
  const std::string at = "@127.0.0.1:" + std::to_string(listener.port());
  struct Case {
    std::string url;
    std::string says;  // the line holds it
  };
  const Case cases[] = {
      {"postgres://u:pg%zzSECRET" + at + "/db",
       "SUPABASE_URL: invalid percent-encoding in the password: postgres://u:***" + at + "/db"},
      {"postgres://u:pgSECRET@127.0.0.1:notaport/db", "a port 'notaport' that is not a number from 1 to 65535"},
      {"postgres://u:pgSECRET@[::1/db", "an unclosed '[' in the host"},
      {"postgres://u:pgSECRET" + at + "/db?sslmode=bogus", "sslmode 'bogus' that is not one of"},
      {"postgres://u:pg@SECRET" + at + "/db", "an '@' in the user information (write it as %40)"},
      {"postgres://u:pg/SECRET" + at + "/db", "a '/' in the user information (write it as %2F)"},
      {"postgres://u:pg?SECRET" + at + "/db", "a '?' in the user information (write it as %3F)"},
      {"postgres://u:pgSECRET" + at + "/db?nosuchoption=1", "an unknown connection parameter 'nosuchoption'"},
      {"postgres://u:pgSECRET" + at + "/db?connect_timeout=soon", "connect_timeout 'soon' that is not a whole number"},
      {"postgres://u" + at + "/db?password=pg%zzSECRET",
       "invalid percent-encoding in the value of parameter 'password'"},
      {"postgres://u:pg SECRET" + at + "/db", "a blank or a control character"},
      {"https://u:pgSECRET@:443/rest", "no host"},
      {"https://db.example.com:99999", "a port '99999'"},
      {"ftp://u:pgSECRET@db.example.com/",
       "SUPABASE_URL must start with https://, http://, postgres:// or postgresql://"},
      {"db.example.com:5432", "SUPABASE_URL must start with"},
  };
  for (const std::string program : {"wallet_floor_job", "clock_drift_repair", "polyphase_export", "fleet_sync"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + " " + c.url);
      mt::ProcessOptions o;
      o.env = {{"SUPABASE_URL", c.url},
               {"SUPABASE_ANON_KEY", "anon-SECRET"},
               {"FLOWS_ROLE_KEY", "flows-SECRET"},
               {"PUBLIC_BACKEND_ROLE_KEY", "backend-SECRET"},
               {"SUPABASE_ACCESS_TOKEN", "token-SECRET"},
               {"FLY_REGION", "lhr"},
               {"MEDIATOR_SERVER", "127.0.0.1:1"},
               {"FLY_API_TOKEN", "fly-SECRET"},
               {"FLY_API_HOSTNAME", "http://127.0.0.1:1"},
               {"MEDIATOR_APP", "mediators"},
               {"LOG_LEVEL", std::nullopt},
               {"LOG_FORMAT", std::nullopt}};
      std::vector<std::string> args;
      if (program == "polyphase_export") args = {"--serial", "S1", "--folder", "/nonexistent", "--day", "2024-03-01"};
      if (program == "fleet_sync") args = {"--freq", "hourly"};
      auto r = mt::run_process(mt::bin_path(program), args, o);
      EXPECT_EQ(r.status, 1) << r.err;
      auto lines = mt::lines_of(r.err);
      ASSERT_EQ(lines.size(), 2u) << r.err;  // the setting's line, then the run summary
      EXPECT_TRUE(has(lines[0], "SUPABASE_URL")) << lines[0];
      EXPECT_TRUE(has(lines[0], c.says)) << lines[0];
      EXPECT_TRUE(has(lines[1], "run summary")) << lines[1];
      EXPECT_FALSE(has(r.out + r.err, "SECRET")) << r.out << r.err;
    }
  }
  EXPECT_EQ(listener.accepted(), 0u);
}

TEST(DatabaseUrl, TransportSettingsAreCheckedAtStart) {
  mt::TcpProxy listener(mt::free_port());
  listener.freeze();
  struct Case {
    std::string program;
    std::map<std::string, std::string> env;
    std::string says;
  };
  const std::string db = "postgres://u:pw-SECRET@127.0.0.1:" + std::to_string(listener.port()) + "/db";
  const Case cases[] = {
      {"wallet_floor_job", {{"ALLOW_PLAINTEXT_TRANSPORT", "maybe"}}, "ALLOW_PLAINTEXT_TRANSPORT must be true or false"},
      {"mediator_ctl", {{"ALLOW_PLAINTEXT_TRANSPORT", "maybe"}}, "ALLOW_PLAINTEXT_TRANSPORT must be true or false"},
      {"mediator_ctl", {{"FLY_API_HOSTNAME", "https://[::1"}}, "FLY_API_HOSTNAME: an unclosed '['"},
      {"mediator_ctl", {{"FLY_API_HOSTNAME", "ftp://api.example.com"}}, "FLY_API_HOSTNAME must start with https://"},
      {"mediator_ctl", {{"FLY_API_HOSTNAME", "http://api.example.com"}}, "FLY_API_HOSTNAME must be https://"},
      {"mediator_ctl", {{"FLY_API_TIMEOUT_SECONDS", "0"}}, "FLY_API_TIMEOUT_SECONDS must be at least 1"},
      {"clock_drift_repair", {{"FLY_API_TIMEOUT_SECONDS", "half"}}, "FLY_API_TIMEOUT_SECONDS must be a whole number"},
      {"clock_drift_repair", {{"FLY_API_HOSTNAME", "http://10.0.0.1:4280"}}, "ALLOW_PLAINTEXT_TRANSPORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.says);
    mt::ProcessOptions o;
    o.env = {{"SUPABASE_URL", db},
             {"SUPABASE_ANON_KEY", "anon-SECRET"},
             {"FLOWS_ROLE_KEY", "flows-SECRET"},
             {"PUBLIC_BACKEND_ROLE_KEY", "backend-SECRET"},
             {"FLY_REGION", "lhr"},
             {"MEDIATOR_SERVER", "127.0.0.1:1"},
             {"FLY_API_TOKEN", "fly-SECRET"},
             {"FLY_API_HOSTNAME", "http://127.0.0.1:" + std::to_string(listener.port())},
             {"FLY_API_TIMEOUT_SECONDS", std::nullopt},
             {"ALLOW_PLAINTEXT_TRANSPORT", std::nullopt},
             {"MEDIATOR_APP", "mediators"},
             {"LOG_LEVEL", std::nullopt},
             {"LOG_FORMAT", std::nullopt}};
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto r =
        mt::run_process(mt::bin_path(c.program),
                        c.program == "mediator_ctl" ? std::vector<std::string>{"list"} : std::vector<std::string>{}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = mt::lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has(lines[0], c.says)) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "SECRET")) << r.err;
  }
  EXPECT_EQ(listener.accepted(), 0u);
}
