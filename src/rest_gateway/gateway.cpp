#include "rest_gateway/gateway.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/program.hpp"
#include "util/text.hpp"

namespace meterops::rest_gateway {

using util::Row;

namespace {

// Log records keep the name the program has always logged under.
const util::Logger& logger() {
  static const auto log = util::get_logger("tools.rest_gateway", __FILE__);
  return log;
}

struct Counters {
  std::atomic<long long> requests{0}, failed{0}, connections{0}, tls_handshakes{0}, tls_resumed{0};

  Row json() const {
    return {{"requests", requests.load()},
            {"failed", failed.load()},
            {"connections", connections.load()},
            {"tls_handshakes", tls_handshakes.load()},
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
  using util::AtomicWriteError;
  try {
    util::write_atomically(path, text, {.temp_path = path + ".tmp", .mode = 0666, .sync = false});
  } catch (const AtomicWriteError& e) {
    throw util::GeneralError("cannot write " + (e.step == AtomicWriteError::Step::rename ? path : e.temp));
  }
}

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
  if (port < 0 || port > 65535) throw util::UsageError("--listen must be HOST:PORT, got " + listen);
  return {listen.substr(0, colon), port};
}

void check_readable(const char* option, const std::string& path) {
  if (!std::ifstream(path)) throw util::UsageError(std::string(option) + ": cannot read " + path);
}

}  // namespace

Gateway::Gateway(std::shared_ptr<util::detail::Backend> backend, int delay_ms)
    : backend_(std::move(backend)), delay_ms_(delay_ms) {}

Answer Gateway::answer(const std::string& method, const std::string& target, const HeaderLookup& header,
                       const std::string& request_body) {
  if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  ++counters().requests;
  int status = 200;
  std::string body;
  std::string table;
  try {
    if (!header("apikey")) {
      throw RestRequestError(401, "", "No API key found in request");
    }
    auto parsed = parse_rest_request(method, target, header, request_body);
    table = parsed.query.table;
    auto rows = backend_->execute(parsed.query);
    const bool write = parsed.query.method != "select";
    status = parsed.query.method == "upsert" ? 201 : 200;
    if (write && !parsed.representation) {
      if (status == 200) status = 204;
    } else {
      body = rows.data.dump(-1, ' ', false, Row::error_handler_t::replace);
    }
  } catch (const RestRequestError& e) {
    status = e.status;
    body = error_body(e.what(), e.code, e.details);
  } catch (const util::ConnectError& e) {
    status = 503;
    body = error_body(util::valid_utf8(e.what()), "PGRST000", "");
  } catch (const util::GeneralError& e) {
    // The database refused the statement (unknown column, bad value, ...).
    status = 400;
    body = error_body(util::valid_utf8(e.what()), "", "");
  } catch (const std::exception& e) {
    status = 500;
    body = error_body(std::string("internal error: ") + util::valid_utf8(e.what()), "", "");
  }
  if (status >= 400) ++counters().failed;
  // Only the method, table and status: headers carry the keys.
  util::Fields fields = {{"method", method}, {"table", table}, {"status", status}};
  if (status >= 500) {
    logger().warning("request failed", fields);
  } else {
    logger().debug("request", fields);
  }
  return {status, body};
}

int serve(const Options& options, const sigset_t& stop) {
  auto [host, port] = split_listen(options.listen);
  if (options.database.rfind("postgres://", 0) != 0 && options.database.rfind("postgresql://", 0) != 0) {
    throw util::UsageError("--database must be a postgres:// or postgresql:// URL");
  }
  if (options.tls_cert.empty() != options.tls_key.empty())
    throw util::UsageError("--tls-cert and --tls-key go together");
  util::load_database_settings();
  Gateway gateway(util::make_backend(options.database, "", ""), options.delay_ms);

  std::unique_ptr<httplib::Server> server;
  if (!options.tls_cert.empty()) {
    check_readable("--tls-cert", options.tls_cert);
    check_readable("--tls-key", options.tls_key);
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!tls->is_valid()) throw util::UsageError("--tls-cert/--tls-key: not a usable certificate and key");
    SSL_CTX_set_info_callback(tls->ssl_context(), &on_tls_info);
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->new_task_queue = [threads = options.threads, connect_delay_ms = options.connect_delay_ms] {
    return new CountingPool(static_cast<std::size_t>(threads), connect_delay_ms);
  };
  // A hosted interface keeps a connection for many requests; the library's
  // default of five would make every client reconnect.
  server->set_keep_alive_max_count(1000000);
  server->set_keep_alive_timeout(options.keep_alive_seconds);
  server->set_payload_max_length(16 << 20);
  server->set_tcp_nodelay(true);
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      if (!req.has_header(name.c_str())) return std::nullopt;
      return req.get_header_value(name.c_str());
    };
    Answer a = gateway.answer(req.method, req.target, header, req.body);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json; charset=utf-8");
  };
  server->Get(".*", handler);
  server->Patch(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);

  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) throw util::GeneralError("cannot listen on " + options.listen);
  logger().info("rest_gateway listening",
                {{"port", bound}, {"tls", !options.tls_cert.empty()}, {"delay_ms", options.delay_ms}});
  if (!options.port_file.empty()) write_file_atomically(options.port_file, std::to_string(bound) + "\n");

  // The counters are taken when the signal comes: clients are done by then,
  // and idle keep-alive connections may hold the stop a while.
  std::atomic<bool> signalled{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::string stats_error;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    signalled = true;
    logger().info("rest_gateway stopping", {{"signal", sig}});
    try {
      if (!options.stats_file.empty()) write_file_atomically(options.stats_file, counters().json().dump() + "\n");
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
  if (!served && !signalled) throw util::GeneralError("the server on " + options.listen + " failed");
  if (!stats_error.empty()) throw util::GeneralError(stats_error);
  return 0;
}

}  // namespace meterops::rest_gateway
