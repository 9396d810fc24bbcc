#include "util/secrets.hpp"

#include <algorithm>
#include <cctype>

namespace meterops::util {

namespace {

constexpr const char* kHidden = "***";

// Where a token that is quoted in a message ends.
bool token_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Where the user information of the URL part `rest` (after "://") ends: its
// last '@'. A password may hold '@', '/' and '?' written as they are, which
// libpq and libcurl each read in their own way; counting everything up to
// the last '@' as the user's hides such a password whole (and at worst more
// than the user information of a URL with an '@' in its query). npos when
// there is no '@'.
std::size_t user_info_end(std::string_view rest) { return rest.rfind('@'); }

// `rest` (after "://") with the password between the first ':' of the user
// information and its end replaced.
std::string masked_rest(std::string_view rest) {
  auto at = user_info_end(rest);
  if (at == std::string_view::npos) return std::string(rest);
  auto colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, colon + 1)) + kHidden + std::string(rest.substr(at));
}

void replace_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 3)) {
    text.replace(at, what.size(), kHidden);
  }
}

bool equals_lower(std::string_view text, std::size_t at, std::string_view lower) {
  if (at + lower.size() > text.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != lower[i]) return false;
  }
  return true;
}

// Hides the value after each `name` (any case) that is followed by one of
// `separators` (blanks around it allowed). With `to_line_end` the value runs
// to the end of the line ("Authorization: Bearer x"), otherwise to the end
// of the token or parameter.
void hide_values(std::string& text, std::string_view name, std::string_view separators, bool to_line_end) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!equals_lower(text, at, name)) continue;
    // A longer word that merely ends with the name is someone else's.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    std::size_t i = at + name.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || separators.find(text[i]) == std::string_view::npos) continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = i;
    if (to_line_end) {
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'') {
        ++end;
      }
    } else {
      bool quoted = end < text.size() && (text[end] == '\'' || text[end] == '"');
      char quote = quoted ? text[end++] : '\0';
      while (end < text.size() &&
             (quoted ? text[end] != quote : !token_end(text[end]) && text[end] != '&' && text[end] != ',')) {
        ++end;
      }
      if (quoted && end < text.size()) ++end;
    }
    if (end == i) continue;
    text.replace(i, end - i, kHidden);
    at = i + 2;
  }
}

}  // namespace

std::string mask_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // Not a URL: whatever precedes an '@' could be a password.
    auto at = user_info_end(url);
    if (at == std::string_view::npos) return std::string(url.substr(0, url.find('?')));
    std::string_view rest = url.substr(at);
    return std::string(kHidden) + std::string(rest.substr(0, rest.find('?')));
  }
  std::string_view rest = url.substr(scheme + 3);
  // The query (which may carry a password too) starts after the user
  // information; what is left of that is the user's name and "***".
  auto at = user_info_end(rest);
  auto query = rest.find('?', at == std::string_view::npos ? 0 : at);
  return std::string(url.substr(0, scheme + 3)) + masked_rest(rest.substr(0, query));
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so a secret that holds another is hidden whole.
  std::vector<std::string> sorted = secrets;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : sorted) replace_all(text, s);

  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    std::size_t end = at + 3;
    while (end < text.size() && !token_end(text[end])) ++end;
    std::string masked = masked_rest(std::string_view(text).substr(at + 3, end - at - 3));
    text.replace(at + 3, end - at - 3, masked);
  }
  hide_values(text, "sslpassword", "=", false);
  hide_values(text, "password", "=", false);
  hide_values(text, "apikey", ":=", false);
  hide_values(text, "authorization", ":", true);
  return text;
}

}  // namespace meterops::util
