// Keeping secrets out of text that other libraries write: libpq's and
// libcurl's error messages quote URLs, connection strings and tokens as they
// were given, so every such text passes through mask_secrets before it is
// logged, shown or put into an error.
//
//   throw ConnectError("cannot connect: " + util::mask_secrets(PQerrorMessage(c), {password}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meterops::util {

// `text` with these hidden as "***":
// - every value in `secrets` (empty ones ignored), wherever it appears;
// - the password of every URL in it ("scheme://user:password@" keeps the
//   user; the user information ends at the last '@' before the query);
// - the value of every "password=" / "sslpassword=" (connection strings,
//   queries);
// - the value of every "apikey" and "Authorization" header or parameter
//   ("apikey: v", "apikey=v", "Authorization: Bearer v"), names in any case.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets = {});

// A URL as messages may show it: the password replaced by "***" (the user
// kept) and the query, which may name a password too, left out. Unlike
// without_user_info it also copes with URLs that are malformed in any way
// (a password holding '/' or '@' unencoded): everything up to the last '@'
// before the query counts as user information.
//   "postgres://u:pg%zzSECRET@127.0.0.1:1/db" -> "postgres://u:***@127.0.0.1:1/db"
std::string mask_url(std::string_view url);

}  // namespace meterops::util
