// Reading a REST request (PostgREST form, as the REST backend sends it) back
// into the query description the backends execute:
//
//   GET   /rest/v1/escos?select=id&code=ilike.acme&order=id.desc&limit=1
//   PATCH /rest/v1/meter_shadows?id=eq.m1          body {"col": value}
//   POST  /rest/v1/meter_event_log?on_conflict=a,b  body [{...}]
//         Prefer: return=representation,resolution=ignore-duplicates
//
// Filters: eq, neq, gt, ilike, in.(a,"b,c"), is.null|true|false. The schema
// comes from Accept-Profile (reads) or Content-Profile (writes). Anything
// else is refused with a RestRequestError carrying the HTTP status and a
// PostgREST-style code, never a crash, whatever the bytes.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/supabase.hpp"

namespace meterops::rest_gateway {

using util::detail::Query;

// A request that cannot be served: answer `status` with
// {"message": what(), "code": code, "details": details}.
class RestRequestError : public std::runtime_error {
 public:
  RestRequestError(int status, std::string code, const std::string& message, std::string details = "")
      : std::runtime_error(message), status(status), code(std::move(code)), details(std::move(details)) {}
  int status;
  std::string code;
  std::string details;
};

struct RestRequest {
  Query query;
  bool representation = false;  // Prefer: return=representation
};

// Looks a request header up by name (case-insensitively); none when absent.
using HeaderLookup = std::function<std::optional<std::string>(const std::string& name)>;

// `target` is the raw request target, path and query string still
// percent-encoded.
RestRequest parse_rest_request(const std::string& method, const std::string& target, const HeaderLookup& header,
                               const std::string& body);

// Percent-decoding; in a query string ('plus_is_space') '+' is a space.
// None for a malformed escape.
std::optional<std::string> percent_decode(const std::string& text, bool plus_is_space = true);

}  // namespace meterops::rest_gateway
