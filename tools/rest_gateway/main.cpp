// rest_gateway: a loopback stand-in for the hosted project's REST interface,
// for tests and benchmarks. Each request under /rest/v1/ is read back into a
// query and run through the direct PostgreSQL backend; rows come back as
// JSON, failures as {"message","code","details"} with a 4xx/5xx status.
//
//   rest_gateway --database postgres://... [--listen 127.0.0.1:0]
//                [--port-file PATH] [--delay-ms N] [--connect-delay-ms N]
//                [--stats-file PATH]
//                [--tls-cert PEM --tls-key PEM] [--threads N]
//                [--keep-alive-seconds N]
//
// --delay-ms holds every request that long before it runs, as a database far
// away would; --connect-delay-ms holds every new connection before its
// handshake (a far server's TCP and TLS round trips). On SIGTERM/SIGINT the counters (requests, failed, TCP
// connections accepted, TLS handshakes completed and how many of them
// resumed a session) go to --stats-file as one JSON object. The gateway
// itself is rest_gateway::serve (src/rest_gateway/gateway.hpp).
#include <signal.h>

#include <CLI/CLI.hpp>

#include "rest_gateway/gateway.hpp"
#include "util/program.hpp"

int main(int argc, char** argv) {
  const sigset_t set = meterops::util::block_stop_signals();
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Loopback REST gateway over PostgreSQL, for tests and benchmarks."};
  meterops::rest_gateway::Options o;
  app.add_option("--database", o.database, "postgres:// URL of the database behind the gateway")->required();
  app.add_option("--listen", o.listen, "HOST:PORT to listen on (port 0 picks a free port)");
  app.add_option("--port-file", o.port_file, "Write the bound port here once listening");
  app.add_option("--delay-ms", o.delay_ms, "Hold every request this long before it runs")->check(CLI::Range(0, 600000));
  app.add_option("--connect-delay-ms", o.connect_delay_ms, "Hold every new connection this long before its handshake")
      ->check(CLI::Range(0, 600000));
  app.add_option("--stats-file", o.stats_file, "Write the counters here (JSON) when stopped");
  app.add_option("--tls-cert", o.tls_cert, "Server certificate (PEM file): serve HTTPS");
  app.add_option("--tls-key", o.tls_key, "Server key (PEM file)");
  app.add_option("--threads", o.threads, "Connections served at once")->check(CLI::Range(1, 4096));
  app.add_option("--keep-alive-seconds", o.keep_alive_seconds, "How long an idle connection is kept")
      ->check(CLI::Range(1, 3600));
  return meterops::util::program_main(app, argc, argv, [&] { return meterops::rest_gateway::serve(o, set); });
}
