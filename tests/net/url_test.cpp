// URL text: percent-encoding and the hiding of user information.
#include "net/url.hpp"

#include <gtest/gtest.h>

using namespace meterops;

namespace {

TEST(UrlEncode, OnlyUnreservedCharactersStayAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b&c=d/e?f#g+h%i", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25i"},
      {"in.(\"a,b\")", "in.%28%22a%2Cb%22%29"},
      {"caf\xC3\xA9", "caf%C3%A9"},  // upper-case hex
      {std::string("nul\0ok", 6), "nul%00ok"},
      {"\xFF\x80\x7F", "%FF%80%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::url_encode(in), want) << in;
  // Long values come out whole, whatever pieces they are encoded in.
  std::string lots;
  std::string want;
  for (int i = 0; i < 70000; ++i) {
    lots += i % 2 ? "a" : "/";
    want += i % 2 ? "a" : "%2F";
  }
  EXPECT_EQ(util::url_encode(lots), want);
}

TEST(WithoutUserInfo, EachStyleHidesTheSecretsItsCallersShow) {
  using util::UserInfo;
  struct Case {
    std::string url, dropped, masked;
  };
  const Case cases[] = {
      {"http://pushgateway:9091/metrics", "http://pushgateway:9091/metrics", "http://pushgateway:9091/metrics"},
      {"http://user:push-secret@127.0.0.1:9091/x?y=1", "http://127.0.0.1:9091/x?y=1",
       "http://user:***@127.0.0.1:9091/x"},
      {"http://u:p@host", "http://host", "http://u:***@host"},
      {"https://token@gw/", "https://gw/", "https://token@gw/"},
      {"http://host/path@x", "http://host/path@x", "http://host/path@x"},
      {"postgres://ops:secret@db.internal:5432/meterops?sslmode=require",
       "postgres://db.internal:5432/meterops?sslmode=require", "postgres://ops:***@db.internal:5432/meterops"},
      {"postgresql://ops@db/meterops", "postgresql://db/meterops", "postgresql://ops@db/meterops"},
      {"postgres://db/ops?application_name=x", "postgres://db/ops?application_name=x", "postgres://db/ops"},
      {"postgres:///ops?host=/run/postgresql", "postgres:///ops?host=/run/postgresql", "postgres:///ops"},
      {"pushgateway:9091", "pushgateway:9091", "pushgateway:9091"},
      {"host=db password=x", "host=db password=x", "host=db password=x"},
      {"", "", ""},
      // A password may hold '@' (and ':' or '?'): the user information ends
      // at the last '@' before the path.
      {"postgres://u:p@ss@h/db", "postgres://h/db", "postgres://u:***@h/db"},
      {"postgres://ops:a@b@c@db.internal:5432/meterops?sslmode=require",
       "postgres://db.internal:5432/meterops?sslmode=require", "postgres://ops:***@db.internal:5432/meterops"},
      {"postgresql://u:p@ss@h", "postgresql://h", "postgresql://u:***@h"},
      {"postgres://u:p:w?x@h/db", "postgres://h/db", "postgres://u:***@h/db"},
      {"http://u:p@ss@127.0.0.1:9091/x?y=1", "http://127.0.0.1:9091/x?y=1", "http://u:***@127.0.0.1:9091/x"},
      // ... but an '@' in the path or the query is not the user's.
      {"http://host:80/path@x", "http://host:80/path@x", "http://host:80/path@x"},
      {"postgres://u:p@db?options=a@b", "postgres://db?options=a@b", "postgres://u:***@db"},
      {"postgres://db:5432/ops?user=a@b", "postgres://db:5432/ops?user=a@b", "postgres://db:5432/ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(util::without_user_info(c.url), c.dropped);
    EXPECT_EQ(util::without_user_info(c.url, UserInfo::drop), c.dropped);
    EXPECT_EQ(util::without_user_info(c.url, UserInfo::mask_password), c.masked);
  }
}

TEST(UrlPassword, IsWhatTheUserInformationCarriesAfterTheUser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://ops:secret@db/meterops", "secret"},
      {"postgres://u:p@ss@h/db", "p@ss"},
      {"postgres://u:p:w?x@h/db", "p:w?x"},
      {"postgres://u:p@db?options=a@b", "p"},
      {"postgres://ops@db:5432/meterops", ""},
      {"postgres://db:5432/ops", ""},
      {"http://host:80/path@x", ""},
      {"host=db password=x", ""},
  };
  for (const auto& [url, password] : cases) EXPECT_EQ(util::url_password(url), password) << url;
}

}  // namespace
