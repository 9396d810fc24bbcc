// A loopback stand-in for the hosted project's REST interface, for tests and
// benchmarks. Each request under /rest/v1/ is read back into a query and run
// through a database backend (the direct PostgreSQL one); rows come back as
// JSON, failures as {"message","code","details"} with a 4xx/5xx status.
//
// The server can hold every request (a database far away) and every new
// connection before its handshake (a far server's TCP and TLS round trips),
// and counts requests, failures, TCP connections accepted, TLS handshakes
// completed and how many of them resumed a session.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "rest_gateway/rest_parse.hpp"
#include "util/supabase.hpp"

namespace meterops::rest_gateway {

// What the program's options say.
struct Options {
  std::string database;                // postgres:// or postgresql:// URL
  std::string listen = "127.0.0.1:0";  // HOST:PORT; port 0 picks a free one
  std::string port_file;               // the bound port is written here once listening
  std::string stats_file;              // the counters (JSON) are written here when stopped
  std::string tls_cert, tls_key;       // PEM files: serve HTTPS
  int delay_ms = 0;
  int connect_delay_ms = 0;
  int threads = 64;  // connections served at once
  int keep_alive_seconds = 10;
};

// An answer: its status and JSON body (empty: none).
struct Answer {
  int status = 200;
  std::string body;
};

// Answers REST requests through one backend. Counts every request (and
// every one that failed) and logs only method, table and status: headers
// carry the keys.
class Gateway {
 public:
  Gateway(std::shared_ptr<util::detail::Backend> backend, int delay_ms);

  // `target` is the raw request target, as parse_rest_request takes it. A
  // request without an apikey header is refused with 401; the backend's
  // ConnectError is a 503, any other of its errors a 400.
  Answer answer(const std::string& method, const std::string& target, const HeaderLookup& header,
                const std::string& body);

 private:
  std::shared_ptr<util::detail::Backend> backend_;
  int delay_ms_;
};

// Checks the options, listens and serves until one of the signals in `stop`
// (blocked in every thread by the caller) arrives, then writes the counters
// and returns 0. UsageError for bad options, GeneralError when it cannot
// listen or write its files.
int serve(const Options& options, const sigset_t& stop);

}  // namespace meterops::rest_gateway
