#include "net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

namespace meterops::util {

std::string url_encode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // libcurl takes an int length; encoding is byte by byte, so pieces join up.
  constexpr std::size_t kPiece = 1 << 16;
  for (std::size_t at = 0; at < s.size(); at += kPiece) {
    std::size_t n = std::min(kPiece, s.size() - at);
    std::unique_ptr<char, decltype(&curl_free)> piece(curl_easy_escape(nullptr, s.data() + at, static_cast<int>(n)),
                                                      &curl_free);
    if (!piece) throw std::bad_alloc();
    out += piece.get();
  }
  return out;
}

namespace {

// Where the user information of `url` ends: its last '@' before the path
// (a password may hold '@', a host never does), or npos when it has none.
// A '?' after the first '@' starts the query, whose '@'s are not the
// user's: "u:p@h?x=a@b" ends at the first '@'.
std::size_t user_info_end(const std::string& url, std::size_t host_start) {
  auto path = url.find('/', host_start);
  auto first = url.find('@', host_start);
  if (first == std::string::npos || first > path) return std::string::npos;
  auto query = url.find('?', first);
  auto limit = std::min(path, query);
  return url.rfind('@', limit == std::string::npos ? std::string::npos : limit - 1);
}

}  // namespace

std::string without_user_info(const std::string& url, UserInfo how) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return how == UserInfo::mask_password ? url.substr(0, url.find('?')) : url;
  auto host_start = scheme + 3;
  auto at = user_info_end(url, host_start);
  if (how == UserInfo::mask_password) {
    if (at == std::string::npos) return url.substr(0, url.find('?'));
    auto colon = url.find(':', host_start);
    std::string out = url;
    if (colon < at) out = url.substr(0, colon) + ":***" + url.substr(at);
    return out.substr(0, out.find('?'));
  }
  if (at == std::string::npos) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

std::string url_password(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto host_start = scheme + 3;
  auto at = user_info_end(url, host_start);
  auto colon = url.find(':', host_start);
  if (at == std::string::npos || colon >= at) return "";
  return url.substr(colon + 1, at - colon - 1);
}

}  // namespace meterops::util
