#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "util/errors.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"
#include "net/url.hpp"

namespace meterops::util {

namespace {

void global_init() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: its live connections serve every call that
// thread makes. Handles are never shared across threads.
class ThreadHandle {
 public:
  ThreadHandle() {
    global_init();
    h_ = curl_easy_init();
  }
  ~ThreadHandle() {
    if (h_) curl_easy_cleanup(h_);
  }
  CURL* get() {
    if (!h_) throw GeneralError("cannot create an HTTP request");
    curl_easy_reset(h_);  // options only; the connection cache stays
    return h_;
  }

 private:
  CURL* h_ = nullptr;
};

struct Sink {
  std::string* out;
  std::size_t max;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* sink) {
  auto* s = static_cast<Sink*>(sink);
  if (s->out->size() < s->max) s->out->append(data, std::min(size * n, s->max - s->out->size()));
  return size * n;
}

}  // namespace

void check_header_line(std::string_view line) {
  bool bad = std::any_of(line.begin(), line.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::iscntrl(u) && c != '\t';
  });
  if (!bad) return;
  std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  throw ValueError("the HTTP header " + (plain ? std::string(name) : std::string("line")) +
                   " holds a line break or another control character (its value is not shown)");
}

HttpAnswer http_request(const HttpRequest& request) {
  for (const auto& line : request.headers) check_header_line(line);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(nullptr, &curl_easy_cleanup);
  CURL* c = nullptr;
  if (request.reuse_connection) {
    thread_local ThreadHandle handle;
    c = handle.get();
  } else {
    global_init();
    own.reset(curl_easy_init());
    if (!own) throw GeneralError("cannot create an HTTP request");
    c = own.get();
  }
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(headers, &curl_slist_free_all);
  HttpAnswer answer;
  Sink sink{&answer.body, request.max_answer_bytes};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  // The request's own keys (an Authorization or apikey header's value, and
  // the token after "Bearer ") are hidden wherever an error text quotes them.
  std::vector<std::string> secrets;
  for (const auto& line : request.headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "authorization" && name != "apikey") continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    secrets.push_back(value);
    if (auto blank = value.find(' '); blank != std::string::npos) secrets.push_back(value.substr(blank + 1));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string message = request.failure_prefix.value_or("cannot reach " + without_user_info(request.url) + ": ") +
                          mask_secrets(curl_easy_strerror(rc), secrets);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
        (rc == CURLE_OPERATION_TIMEDOUT && request.timeout_is_connect_error)) {
      throw ConnectError(message);
    }
    throw GeneralError(message);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  if (request.throw_on_error_status && !answer.ok()) {
    throw GeneralError(without_user_info(request.url) + " answered " + std::to_string(answer.status) + ": " +
                       valid_utf8(mask_secrets(answer.body, secrets)));
  }
  return answer;
}

}  // namespace meterops::util
