#include "util/url.hpp"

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

std::string without_user_info(const std::string& url, UserInfo how) {
  auto scheme = url.find("://");
  if (how == UserInfo::mask_password) {
    auto at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos) return url.substr(0, url.find('?'));
    auto colon = url.find(':', scheme + 3);
    std::string out = url;
    if (colon != std::string::npos && colon < at) out = url.substr(0, colon) + ":***" + url.substr(at);
    return out.substr(0, out.find('?'));
  }
  if (scheme == std::string::npos) return url;
  auto host_start = scheme + 3;
  auto path = url.find('/', host_start);
  auto at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

}  // namespace meterops::util
