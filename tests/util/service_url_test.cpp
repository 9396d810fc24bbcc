// Service URLs as settings give them: read the way libpq and libcurl would
// read them, refused with a message that names the fault and masks the
// password, and the loopback rule of the transport check.
#include "util/service_url.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

using namespace meterops;

TEST(ServiceUrl, ReadsHostsPortsAndDecodedParameters) {
  auto u = util::parse_service_url(
      "postgresql://ops:p%40ss@db1:5433,[::1],%2Frun%2Fpg/meter%20ops?sslmode=require&application_name=a%26b");
  EXPECT_EQ(u.scheme, "postgresql");
  EXPECT_TRUE(u.has_user);
  EXPECT_EQ(u.password, "p@ss");
  ASSERT_EQ(u.hosts.size(), 3u);
  EXPECT_EQ(u.hosts[0].host, "db1");
  EXPECT_EQ(u.hosts[0].port, 5433);
  EXPECT_EQ(u.hosts[1].host, "::1");
  EXPECT_EQ(u.hosts[1].port, std::nullopt);
  EXPECT_EQ(u.hosts[2].host, "/run/pg");
  EXPECT_EQ(u.path, "/meter%20ops");
  EXPECT_EQ(u.param("sslmode"), "require");
  EXPECT_EQ(u.param("application_name"), "a&b");
  EXPECT_EQ(u.param("host"), std::nullopt);

  auto local = util::parse_service_url("postgres:///ops");
  ASSERT_EQ(local.hosts.size(), 1u);
  EXPECT_EQ(local.hosts[0].host, "");
  auto https = util::parse_service_url("HTTPS://api.example.com:8443/v1/");
  EXPECT_EQ(https.scheme, "https");
  EXPECT_EQ(https.hosts[0].port, 8443);
}

TEST(ServiceUrl, MalformedUrlsNameTheFaultAndNeverThePassword) {
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      {"postgres://u:pg%zzSECRET@127.0.0.1:1/db", "invalid percent-encoding in the password"},
      {"postgres://u:pgSECRET%4@127.0.0.1:1/db", "invalid percent-encoding in the password"},
      {"postgres://u:pg%00SECRET@127.0.0.1:1/db", "invalid percent-encoding in the password"},
      {"postgres://u%zz:pgSECRET@h/db", "invalid percent-encoding in the user name"},
      {"postgres://u:pg@SECRET@h/db", "an '@' in the user information"},
      {"postgres://u:pg/SECRET@h/db", "a '/' in the user information (write it as %2F)"},
      {"postgres://u:pg?SECRET@h/db?sslmode=require", "a '?' in the user information (write it as %3F)"},
      {"postgres://u:pg@SE?CRET@h/db", "an '@' in the user information"},
      {"postgres://u:pgSECRET@h:notaport/db", "a port 'notaport' that is not a number from 1 to 65535"},
      {"postgres://u:pgSECRET@h:0/db", "a port '0'"},
      {"postgres://u:pgSECRET@h:65536/db", "a port '65536'"},
      {"postgres://u:pgSECRET@h:/db", "a port ''"},
      {"postgres://u:pgSECRET@[::1/db", "an unclosed '['"},
      {"postgres://u:pgSECRET@[db]/x", "not an IPv6 address"},
      {"postgres://u:pgSECRET@[::1]x/db", "after the bracketed host"},
      {"postgres://u:pgSECRET@::1/db", "an IPv6 address without brackets"},
      {"postgres://u:pgSECRET@d%zzb/x", "invalid percent-encoding in the host"},
      {"postgres://u:pgSECRET@d$b/x", "a host with characters no host name has"},
      {"postgres://u:pgSECRET@h/d%zb", "invalid percent-encoding in the path"},
      {"postgres://u:pgSECRET@h/db?sslmode", "a parameter 'sslmode' not written as name=value"},
      {"postgres://u:pgSECRET@h/db?sslmode=a=b", "not written as name=value"},
      {"postgres://u:pgSECRET@h/db?a=1&&b=2", "an empty parameter"},
      {"postgres://u:pgSECRET@h/db?password=x%zzSECRET",
       "invalid percent-encoding in the value of parameter 'password'"},
      {"postgres://u:pg SECRET@h/db", "a blank or a control character"},
      {"db.example.com:5432", "no scheme"},
      {"://h", "no scheme"},
      {"1http://h", "a malformed scheme"},
      {"https://a.example,b.example/", "more than one host"},
      {"https:///v1", "no host"},
      {"https://u:pgSECRET@:443/v1", "no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      util::parse_service_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.says), std::string::npos) << m;
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    }
  }
}

TEST(ServiceUrl, LoopbackIsThisMachineOnly) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(util::is_loopback_host(host)) << host;
  }
  for (const char* host : {"10.99.0.1", "128.0.0.1", "::2", "db.example.com", "localhost.example.com",
                           "127.0.0.1.nip.io", "0.0.0.0", ""}) {
    EXPECT_FALSE(util::is_loopback_host(host)) << host;
  }
}

TEST(ServiceUrl, HttpGoesOnlyToLoopbackUnlessAllowed) {
  // ALLOW_PLAINTEXT_TRANSPORT is read once per process: unset here.
  ASSERT_EQ(std::getenv("ALLOW_PLAINTEXT_TRANSPORT"), nullptr);
  for (const char* ok : {"https://db.example.com", "http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:1"}) {
    EXPECT_NO_THROW(util::check_service_url("SUPABASE_URL", ok)) << ok;
  }
  try {
    util::check_service_url("FLY_API_HOSTNAME", "http://u:tokSECRET@10.99.0.1:8080/");
    ADD_FAILURE() << "accepted";
  } catch (const util::ValueError& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("FLY_API_HOSTNAME must be https://", 0), 0u) << m;
    EXPECT_NE(m.find("ALLOW_PLAINTEXT_TRANSPORT"), std::string::npos) << m;
    EXPECT_NE(m.find("10.99.0.1"), std::string::npos) << m;
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
  try {
    util::check_service_url("SUPABASE_URL", "postgres://u:p%zz@h/db");
    ADD_FAILURE() << "accepted";
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "SUPABASE_URL: invalid percent-encoding in the password: postgres://u:***@h/db");
  }
}
