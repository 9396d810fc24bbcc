// Direct database URLs before libpq sees them: malformed ones are refused
// with the fault named and the password masked, and the transport is chosen
// so that a password never goes in clear to another host.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/errors.hpp"
#include "util/supabase.hpp"
#include "db/pg_url.hpp"

using namespace meterops;
using util::detail::pg::plan_connection;

namespace {

using Extra = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(DatabaseUrlCheck, MalformedUrlsAreRefusedWithoutTheirSecrets) {
  // Read once per process: these tests run without either.
  ASSERT_EQ(std::getenv("ALLOW_PLAINTEXT_TRANSPORT"), nullptr);
  ASSERT_EQ(std::getenv("SUPABASE_CA_FILE"), nullptr);
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      {"postgres://u:pg%zzSECRET@127.0.0.1:1/db",
       "invalid percent-encoding in the password: postgres://u:***@127.0.0.1:1/db"},
      {"postgres://u:pgSECRET@127.0.0.1:notaport/db", "a port 'notaport' that is not a number from 1 to 65535"},
      {"postgres://u:pgSECRET@[::1/db", "an unclosed '[' in the host"},
      {"postgres://u:pgSECRET@127.0.0.1/db?sslmode=bogus",
       "sslmode 'bogus' that is not one of disable, allow, prefer, require, verify-ca, verify-full"},
      {"postgres://u:pgSECRET@127.0.0.1/db?gssencmode=always", "gssencmode 'always' that is not one of"},
      {"postgres://u:pgSECRET@127.0.0.1/db?target_session_attrs=writable", "target_session_attrs 'writable'"},
      {"postgres://u:pgSECRET@127.0.0.1/db?channel_binding=maybe", "channel_binding 'maybe'"},
      {"postgres://u:pgSECRET@127.0.0.1/db?connect_timeout=soon", "connect_timeout 'soon' that is not a whole number"},
      {"postgres://u:pgSECRET@127.0.0.1/db?port=99999", "a port '99999'"},
      {"postgres://u:pgSECRET@127.0.0.1/db?ssl=false", "ssl 'false' that is not one of true"},
      {"postgres://u:pgSECRET@127.0.0.1/db?nosuchoption=1", "an unknown connection parameter 'nosuchoption'"},
      {"postgres://u:pgSECRET@127.0.0.1/db?password=x%zzSECRET", "invalid percent-encoding in the value of parameter"},
      {"postgres://u:pg@SECRET@127.0.0.1/db", "an '@' in the user information (write it as %40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const auto& check : {std::function<void()>([&] { plan_connection(c.url, "SUPABASE_URL"); }),
                              std::function<void()>([&] { util::supa_client(c.url, "k", "r"); })}) {
      try {
        check();
        ADD_FAILURE() << "accepted";
      } catch (const util::ValueError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
        EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
      }
    }
  }
  for (const auto& [url, says] :
       {std::pair<std::string, std::string>{"mysql://u:pgSECRET@127.0.0.1/db", "must start with https://, http://"},
        {"127.0.0.1:5432", "must start with https://"}}) {
    try {
      util::supa_client(url, "k", "r");
      ADD_FAILURE() << url;
    } catch (const util::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  try {
    plan_connection("postgres://u:pgSECRET@127.0.0.1:notaport/db", "SUPABASE_URL");
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SUPABASE_URL: ", 0), 0u) << e.what();
  }
}

TEST(DatabaseUrlCheck, AnotherHostGetsTlsLoopbackKeepsItsWay) {
  struct Case {
    std::string url;
    Extra extra;
    bool unverified;
  };
  const Extra require = {{"sslmode", "require"}};
  const Case cases[] = {
      {"postgres://u:p@127.0.0.1:5432/db", {}, false},
      {"postgresql://u:p@localhost/db", {}, false},
      {"postgres://u:p@[::1]:5432/db", {}, false},
      {"postgres:///db", {}, false},
      {"postgres://u:p@%2Frun%2Fpostgresql/db", {}, false},
      {"postgres://u:p@127.0.0.1/db?sslmode=disable", {}, false},
      {"postgres://u:p@db.example.com/db", require, true},
      {"postgres://u:p@10.99.0.1:5432/db?application_name=x", require, true},
      {"postgres://u:p@127.0.0.1,db.example.com/db", require, true},
      {"postgres://u:p@127.0.0.1/db?host=10.0.0.1", require, true},
      // hostaddr decides where the connection goes.
      {"postgres://u:p@db.example.com/db?hostaddr=127.0.0.1", {}, false},
      {"postgres://u:p@localhost/db?hostaddr=10.0.0.1", require, true},
      // A mode given that never sends in clear is kept as given.
      {"postgres://u:p@db.example.com/db?sslmode=require", {}, false},
      {"postgres://u:p@db.example.com/db?sslmode=verify-full", {}, false},
      {"postgres://u:p@db.example.com/db?ssl=true", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto plan = plan_connection(c.url, "SUPABASE_URL");
    EXPECT_EQ(plan.extra, c.extra);
    EXPECT_EQ(plan.certificate_unverified, c.unverified);
  }
  EXPECT_EQ(plan_connection("postgres://u:p%40ss@h/db?password=two", "X").secrets,
            (std::vector<std::string>{"p@ss", "two"}));
}

TEST(DatabaseUrlCheck, ModesThatMaySendInClearToAnotherHostAreRefused) {
  for (const char* mode : {"disable", "allow", "prefer"}) {
    std::string url = std::string("postgres://u:pgSECRET@db.example.com/db?sslmode=") + mode;
    SCOPED_TRACE(url);
    try {
      plan_connection(url, "SUPABASE_URL");
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind(std::string("SUPABASE_URL: sslmode=") + mode + " would let the password travel in clear", 0),
                0u)
          << m;
      EXPECT_NE(m.find("ALLOW_PLAINTEXT_TRANSPORT"), std::string::npos) << m;
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    }
  }
  // libpq takes a mode from the environment when the URL gives none.
  meterops::testing::ScopedEnv env("PGSSLMODE", "prefer");
  EXPECT_THROW(plan_connection("postgres://u:p@db.example.com/db", "SUPABASE_URL"), util::ValueError);
  EXPECT_TRUE(plan_connection("postgres://u:p@127.0.0.1/db", "SUPABASE_URL").extra.empty());
  EXPECT_TRUE(plan_connection("postgres://u:p@db.example.com/db?sslmode=require", "SUPABASE_URL").extra.empty());
}
