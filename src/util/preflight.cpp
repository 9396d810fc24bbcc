#include "util/preflight.hpp"

#include <cstring>

#include "util/secrets.hpp"
#include "util/text.hpp"

namespace meterops::util {

CheckReport::CheckReport(std::ostream& out, std::vector<std::string> secrets) : out_(out) {
  // The lines never quote a key; masking is against a service's message
  // that does. A key of a few characters would mask every word holding them.
  for (auto& s : secrets) {
    if (s.size() >= 4) secrets_.push_back(std::move(s));
  }
}

void CheckReport::line(const std::vector<std::string>& fields, const std::optional<std::string>& problem) {
  ++checks_;
  if (problem) ++failed_;
  write(fields, problem.value_or("ok"));
}

void CheckReport::ok_with(const std::vector<std::string>& fields, const std::string& remark) {
  ++checks_;
  write(fields, "ok (" + remark + ")");
}

void CheckReport::write(const std::vector<std::string>& fields, const std::string& result) {
  std::string text;
  for (const auto& f : fields) {
    std::string shown = f.find("://") != std::string::npos ? mask_url(f) : f;
    text += shown + "  ";
  }
  text += result;
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  out_ << valid_utf8(mask_secrets(text, secrets_)) << "\n" << std::flush;
}

int CheckReport::finish(const std::string& program) {
  out_ << "check  " << program << "  "
       << (failed_ == 0 ? "ok: " + std::to_string(checks_) + " checks held"
                        : std::to_string(failed_) + " of " + std::to_string(checks_) + " checks failed")
       << "\n"
       << std::flush;
  return status();
}

bool asks_check(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--check") == 0) return true;
  }
  return false;
}

}  // namespace meterops::util
