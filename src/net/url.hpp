// URL text: percent-encoding of URL parts, and URLs made fit for messages.
#pragma once

#include <string>

namespace meterops::util {

// Percent-encoding: everything but the unreserved characters (letters,
// digits, "-", "_", ".", "~") is encoded, as %XX in upper case, so any value
// is safe in a path segment or a query string.
std::string url_encode(const std::string& s);

// How without_user_info hides what a URL says about its user.
enum class UserInfo {
  // "user:password@" dropped whole, the rest kept:
  // "http://u:secret@host:9091/x?y" -> "http://host:9091/x?y". For service
  // addresses (a Pushgateway, a REST endpoint).
  drop,
  // The user kept, the password shown as "***", and the query string dropped
  // (it may carry a password too): "postgres://u:secret@db/ops?sslmode=require"
  // -> "postgres://u:***@db/ops". For database URLs, where the user helps an
  // operator and the query may name one.
  mask_password,
};

// `url` without its secrets, for error messages and logs. Text that is not a
// URL comes back as it is (less any query string, for mask_password).
std::string without_user_info(const std::string& url, UserInfo how = UserInfo::drop);

// The password of a URL's user information, as written ("" when none):
// "postgres://u:p@ss@db/ops" -> "p@ss". For keeping it out of text that a
// library writes about the URL.
std::string url_password(const std::string& url);

}  // namespace meterops::util
