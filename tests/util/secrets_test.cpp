// Secrets hidden in texts that libpq and libcurl write, and URLs as messages
// show them.
#include "util/secrets.hpp"

#include <gtest/gtest.h>

using namespace meterops;

TEST(MaskSecrets, HidesWhatOtherLibrariesQuote) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      // libpq quotes the token it could not decode, as written.
      {"invalid percent-encoded token: \"pg%zzSECRET\"", {"pg%zzSECRET"}, "invalid percent-encoded token: \"***\""},
      // ... and the host name it read from a password with an '@'.
      {"could not translate host name \"s3cret@db\" to address",
       {"s3cret"},
       "could not translate host name \"***@db\" to address"},
      {"connect to postgres://ops:hunter2@db:5432/x failed", {}, "connect to postgres://ops:***@db:5432/x failed"},
      {"url http://u:pa/ss@h/x?y", {}, "url http://u:***@h/x?y"},
      {"host=db password=hunter2 sslmode=require", {}, "host=db password=*** sslmode=require"},
      {"host=db password='two words' port=1", {}, "host=db password=*** port=1"},
      {"postgres://db/x?sslpassword=k3y&sslmode=require", {}, "postgres://db/x?sslpassword=***&sslmode=require"},
      {"GET /x?apikey=abc123&select=id", {}, "GET /x?apikey=***&select=id"},
      {"apikey: abc123\r\nAuthorization: Bearer tok.en\r\nAccept: */*",
       {},
       "apikey: ***\r\nAuthorization: ***\r\nAccept: */*"},
      {"AUTHORIZATION: Basic dXNlcg==", {}, "AUTHORIZATION: ***"},
      // Words that merely contain a name, and names not followed by a value,
      // are left alone.
      {"password authentication failed for user \"ops\"", {}, "password authentication failed for user \"ops\""},
      {"mypassword=x", {}, "mypassword=x"},
      {"no secret here", {"", "absent"}, "no secret here"},
      // A secret holding another is hidden whole.
      {"abc abcdef", {"abc", "abcdef"}, "*** ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::mask_secrets(c.text, c.secrets), c.want);
  }
}

TEST(MaskUrl, HidesThePasswordOfEvenAMalformedUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://u:pg%zzSECRET@127.0.0.1:1/db", "postgres://u:***@127.0.0.1:1/db"},
      {"postgres://u:p@ss@h:5432/db?sslmode=require", "postgres://u:***@h:5432/db"},
      {"postgres://u:se/cret@h/db", "postgres://u:***@h/db"},
      {"postgres://u:p?SECRET@h/db?sslmode=require", "postgres://u:***@h/db"},
      {"postgres://u:p@SE?CRET@h/db", "postgres://u:***@h/db"},
      {"postgres://u@h/db?password=x", "postgres://u@h/db"},
      {"postgres://h:notaport/db", "postgres://h:notaport/db"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"u:secret@host", "***@host"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(util::mask_url(url), want) << url;
}
