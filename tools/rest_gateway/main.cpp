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
// resumed a session) go to --stats-file as one JSON object.
#include <signal.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/program.hpp"
#include "util/supabase.hpp"
#include "util/supabase/detail.hpp"
#include "util/supabase/rest_parse.hpp"
#include "util/text.hpp"

namespace detail = meterops::util::detail;
using meterops::util::Row;

namespace {

const meterops::util::Logger& logger() {
  static const auto log = meterops::util::get_logger("tools.rest_gateway", __FILE__);
  return log;
}

struct Counters {
  std::atomic<long long> requests{0}, failed{0}, connections{0}, tls_handshakes{0}, tls_resumed{0};

  Row json() const {
    return {{"requests", requests.load()},       {"failed", failed.load()},
            {"connections", connections.load()}, {"tls_handshakes", tls_handshakes.load()},
            {"tls_resumed", tls_resumed.load()}};
  }
};

Counters& counters() {
  static Counters c;
  return c;
}

// The server hands every accepted connection to its task queue, so counting
// what is queued counts connections.
// A new connection can be held before its first byte is answered: the
// round trips a far database costs for the TCP and TLS handshakes.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, int connect_delay_ms) : pool_(threads), connect_delay_ms_(connect_delay_ms) {}
  void enqueue(std::function<void()> fn) override {
    ++counters().connections;
    pool_.enqueue([fn = std::move(fn), delay = connect_delay_ms_] {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  int connect_delay_ms_;
};

// Counted once per connection: OpenSSL may report a finished handshake again
// when it later sends session tickets.
int handshake_mark_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void on_tls_info(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  auto* s = const_cast<SSL*>(ssl);
  static char mark;
  if (SSL_get_ex_data(s, handshake_mark_index()) == &mark) return;
  SSL_set_ex_data(s, handshake_mark_index(), &mark);
  ++counters().tls_handshakes;
  if (SSL_session_reused(s)) ++counters().tls_resumed;
}

std::string error_body(const std::string& message, const std::string& code, const std::string& details) {
  Row body = {{"message", message},
              {"code", code.empty() ? Row() : Row(code)},
              {"details", details.empty() ? Row() : Row(details)},
              {"hint", nullptr}};
  return body.dump(-1, ' ', false, Row::error_handler_t::replace);
}

void write_file_atomically(const std::string& path, const std::string& text) {
  using meterops::util::AtomicWriteError;
  try {
    meterops::util::write_atomically(path, text, {.temp_path = path + ".tmp", .mode = 0666, .sync = false});
  } catch (const AtomicWriteError& e) {
    throw meterops::util::GeneralError("cannot write " + (e.step == AtomicWriteError::Step::rename ? path : e.temp));
  }
}

class Gateway {
 public:
  Gateway(std::shared_ptr<detail::Backend> backend, int delay_ms) : backend_(std::move(backend)), delay_ms_(delay_ms) {}

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    ++counters().requests;
    int status = 200;
    std::string body;
    std::string table;
    try {
      if (!req.has_header("apikey")) {
        throw detail::RestRequestError(401, "", "No API key found in request");
      }
      auto header = [&](const std::string& name) -> std::optional<std::string> {
        if (!req.has_header(name.c_str())) return std::nullopt;
        return req.get_header_value(name.c_str());
      };
      auto parsed = detail::parse_rest_request(req.method, req.target, header, req.body);
      table = parsed.query.table;
      auto rows = backend_->execute(parsed.query);
      const bool write = parsed.query.method != "select";
      status = parsed.query.method == "upsert" ? 201 : 200;
      if (write && !parsed.representation) {
        if (status == 200) status = 204;
      } else {
        body = rows.data.dump(-1, ' ', false, Row::error_handler_t::replace);
      }
    } catch (const detail::RestRequestError& e) {
      status = e.status;
      body = error_body(e.what(), e.code, e.details);
    } catch (const meterops::util::ConnectError& e) {
      status = 503;
      body = error_body(meterops::util::valid_utf8(e.what()), "PGRST000", "");
    } catch (const meterops::util::GeneralError& e) {
      // The database refused the statement (unknown column, bad value, ...).
      status = 400;
      body = error_body(meterops::util::valid_utf8(e.what()), "", "");
    } catch (const std::exception& e) {
      status = 500;
      body = error_body(std::string("internal error: ") + meterops::util::valid_utf8(e.what()), "", "");
    }
    if (status >= 400) ++counters().failed;
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json; charset=utf-8");
    // Only the method, table and status: headers carry the keys.
    meterops::util::Fields fields = {{"method", req.method}, {"table", table}, {"status", status}};
    if (status >= 500) {
      logger().warning("request failed", fields);
    } else {
      logger().debug("request", fields);
    }
  }

 private:
  std::shared_ptr<detail::Backend> backend_;
  int delay_ms_;
};

std::pair<std::string, int> split_listen(const std::string& listen) {
  auto colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos && colon > 0) {
    try {
      std::size_t used = 0;
      port = std::stoi(listen.substr(colon + 1), &used);
      if (used != listen.size() - colon - 1) port = -1;
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (port < 0 || port > 65535) throw meterops::util::UsageError("--listen must be HOST:PORT, got " + listen);
  return {listen.substr(0, colon), port};
}

void check_readable(const char* option, const std::string& path) {
  if (!std::ifstream(path)) throw meterops::util::UsageError(std::string(option) + ": cannot read " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t set = meterops::util::block_stop_signals();
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Loopback REST gateway over PostgreSQL, for tests and benchmarks."};
  std::string listen = "127.0.0.1:0", database, port_file, stats_file, tls_cert, tls_key;
  int delay_ms = 0, connect_delay_ms = 0, threads = 64, keep_alive_seconds = 10;
  app.add_option("--database", database, "postgres:// URL of the database behind the gateway")->required();
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0 picks a free port)");
  app.add_option("--port-file", port_file, "Write the bound port here once listening");
  app.add_option("--delay-ms", delay_ms, "Hold every request this long before it runs")->check(CLI::Range(0, 600000));
  app.add_option("--connect-delay-ms", connect_delay_ms, "Hold every new connection this long before its handshake")
      ->check(CLI::Range(0, 600000));
  app.add_option("--stats-file", stats_file, "Write the counters here (JSON) when stopped");
  app.add_option("--tls-cert", tls_cert, "Server certificate (PEM file): serve HTTPS");
  app.add_option("--tls-key", tls_key, "Server key (PEM file)");
  app.add_option("--threads", threads, "Connections served at once")->check(CLI::Range(1, 4096));
  app.add_option("--keep-alive-seconds", keep_alive_seconds, "How long an idle connection is kept")
      ->check(CLI::Range(1, 3600));
  return meterops::util::program_main(app, argc, argv, [&] {
    auto [host, port] = split_listen(listen);
    if (database.rfind("postgres://", 0) != 0 && database.rfind("postgresql://", 0) != 0) {
      throw meterops::util::UsageError("--database must be a postgres:// or postgresql:// URL");
    }
    if (tls_cert.empty() != tls_key.empty()) throw meterops::util::UsageError("--tls-cert and --tls-key go together");
    meterops::util::load_database_settings();
    Gateway gateway(detail::make_pg_backend(database), delay_ms);

    std::unique_ptr<httplib::Server> server;
    if (!tls_cert.empty()) {
      check_readable("--tls-cert", tls_cert);
      check_readable("--tls-key", tls_key);
      auto tls = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
      if (!tls->is_valid()) throw meterops::util::UsageError("--tls-cert/--tls-key: not a usable certificate and key");
      SSL_CTX_set_info_callback(tls->ssl_context(), &on_tls_info);
      server = std::move(tls);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    server->new_task_queue = [threads = threads, connect_delay_ms = connect_delay_ms] {
      return new CountingPool(static_cast<std::size_t>(threads), connect_delay_ms);
    };
    // A hosted interface keeps a connection for many requests; the library's
    // default of five would make every client reconnect.
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(keep_alive_seconds);
    server->set_payload_max_length(16 << 20);
    server->set_tcp_nodelay(true);
    auto handler = [&](const httplib::Request& req, httplib::Response& res) { gateway.serve(req, res); };
    server->Get(".*", handler);
    server->Patch(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);

    int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw meterops::util::GeneralError("cannot listen on " + listen);
    logger().info("rest_gateway listening", {{"port", bound}, {"tls", !tls_cert.empty()}, {"delay_ms", delay_ms}});
    if (!port_file.empty()) write_file_atomically(port_file, std::to_string(bound) + "\n");

    // The counters are taken when the signal comes: clients are done by then,
    // and idle keep-alive connections may hold the stop a while.
    std::atomic<bool> signalled{false};
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    std::string stats_error;
    std::thread watcher([&] {
      int sig = 0;
      sigwait(&set, &sig);
      signalled = true;
      logger().info("rest_gateway stopping", {{"signal", sig}});
      try {
        if (!stats_file.empty()) write_file_atomically(stats_file, counters().json().dump() + "\n");
      } catch (const std::exception& e) {
        stats_error = e.what();
      }
      server->stop();
      // The server waits for idle keep-alive connections to time out; a
      // client that keeps its connection open must not hold the stop.
      std::unique_lock lock(done_mu);
      if (!done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
        if (!stats_error.empty()) logger().error("counters not written", {{"error", stats_error}});
        logger().info("rest_gateway stopped", counters().json());
        std::_Exit(stats_error.empty() ? 0 : 1);
      }
    });
    bool served = server->listen_after_bind();
    {
      std::lock_guard lock(done_mu);
      done = true;
    }
    done_cv.notify_all();
    if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    logger().info("rest_gateway stopped", counters().json());
    if (!served && !signalled) throw meterops::util::GeneralError("the server on " + listen + " failed");
    if (!stats_error.empty()) throw meterops::util::GeneralError(stats_error);
    return 0;
  });
}
