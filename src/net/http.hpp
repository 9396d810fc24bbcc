// One HTTP request through libcurl, with the error rules every caller
// shares: a service that cannot be reached is a ConnectError, any other
// transport failure a GeneralError, and messages never show the URL's user
// information. Requests are never re-sent here.
//
//   util::http_request({.method = "PUT", .url = url, .headers = {"Content-Type: text/plain"},
//                       .body = text, .max_answer_bytes = 512, .throw_on_error_status = true});
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meterops::util {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value" lines
  std::optional<std::string> body{};   // sent as it is when given
  long connect_timeout_seconds = 10;
  long timeout_seconds = 120;  // the whole request, answer included
  // Extra CA certificates (PEM file) trusted instead of the system's store.
  std::optional<std::string> ca_file{};
  // Bytes of the answer kept; the rest is read and dropped.
  std::size_t max_answer_bytes = std::numeric_limits<std::size_t>::max();
  // Send through this thread's handle, whose live connections serve its next
  // requests (no TLS handshake per call); otherwise a connection of its own.
  bool reuse_connection = false;
  // A transport failure's message is `failure_prefix` + libcurl's text;
  // none: "cannot reach <url without user info>: ".
  std::optional<std::string> failure_prefix{};
  // Whether a time-out counts as "cannot be reached" (ConnectError) besides
  // a refused connection and an unknown host.
  bool timeout_is_connect_error = true;
  // A status other than 2xx throws GeneralError
  // "<url without user info> answered <status>: <answer>"; otherwise the
  // caller reads it from the answer.
  bool throw_on_error_status = false;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most max_answer_bytes
  bool ok() const { return status >= 200 && status < 300; }
};

// Refuses a "Name: value" header line holding CR, LF or another control
// character (a tab aside): libcurl would send it as it is, ending the header
// block early or adding a forged header. ValueError naming the header, never
// showing its value.
void check_header_line(std::string_view line);

// Sends `request` and waits for the whole answer. ConnectError or
// GeneralError as described above; GeneralError "cannot create an HTTP
// request" when libcurl cannot start one; check_header_line's ValueError,
// before anything is sent.
HttpAnswer http_request(const HttpRequest& request);

}  // namespace meterops::util
