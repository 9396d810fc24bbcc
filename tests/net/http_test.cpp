// The HTTP request helper against a loopback cpp-httplib server: what it
// sends, what it keeps of the answer, and how failures come back.
#include "net/http.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/errors.hpp"
#include "net/url.hpp"

namespace mt = meterops::testing;
using namespace meterops;

namespace {

// Records every request; /status/N answers N, /slow answers after two
// seconds, anything else 200 with the request's body echoed.
class Server {
 public:
  struct Seen {
    std::string method, path, body, content_type, authorization;
    int remote_port;
  };
  Server() {
    server_.set_keep_alive_max_count(100);
    server_.set_keep_alive_timeout(1);  // a kept connection must not hold the stop long
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("Authorization"), req.remote_port});
      }
      if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::seconds(2));
      if (req.path.rfind("/status/", 0) == 0) {
        res.status = std::stoi(req.path.substr(8));
        res.set_content("refused: " + std::string(600, 'x'), "text/plain");
        return;
      }
      res.set_content("echo:" + req.body, "text/plain");
    };
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path, const std::string& user_info = "") const {
    return "http://" + user_info + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(HttpRequest, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  Server server;
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{"GET", std::nullopt},
                        {"PUT", "meterops_run_items 3\n"},
                        {"POST", "{\"a\":1}"},
                        {"DELETE", std::nullopt},
                        {"PUT", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    util::HttpRequest r;
    r.method = c.method;
    r.url = server.url("/metrics/job/x");
    r.headers = {"Content-Type: text/plain; version=0.0.4", "Authorization: Bearer t0ken"};
    r.body = c.body;
    auto answer = util::http_request(r);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.ok());
    EXPECT_EQ(answer.body, "echo:" + c.body.value_or(""));
    auto seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/metrics/job/x");
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.content_type, "text/plain; version=0.0.4");
    EXPECT_EQ(seen.authorization, "Bearer t0ken");
  }
}

// A header line with a line break would end the header block early or forge
// another header: refused before anything is sent, the value never shown.
TEST(HttpRequest, HeaderWithALineBreakIsRefusedBeforeSending) {
  Server server;
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer k3y-text\r\nX-Injected: yes", "Authorization"},
      {"apikey: k3y-text\n", "apikey"},
      {"Authorization: Bearer k3y-text\rmore", "Authorization"},
      {"X-Custom: k3y-text\x01", "X-Custom"},
      {"k3y-text\nX-Injected: yes", "line"},
  };
  for (const auto& [line, named] : cases) {
    SCOPED_TRACE(named);
    util::HttpRequest r;
    r.url = server.url("/x");
    r.headers = {"Content-Type: text/plain", line};
    try {
      util::http_request(r);
      ADD_FAILURE() << "sent";
    } catch (const util::ValueError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("the HTTP header " + named + " holds a line break"), std::string::npos) << what;
      EXPECT_EQ(what.find("k3y"), std::string::npos) << what;
      EXPECT_EQ(what.find("X-Injected"), std::string::npos) << what;
    }
  }
  EXPECT_TRUE(server.seen().empty());
  // A tab is folding white space, not a break.
  util::HttpRequest tab;
  tab.url = server.url("/x");
  tab.headers = {"X-Custom: a\tb"};
  EXPECT_EQ(util::http_request(tab).status, 200);
}

TEST(HttpRequest, ErrorStatusesAreReturnedOrThrownWithTheAnswerCut) {
  Server server;
  util::HttpRequest r;
  r.url = server.url("/status/503", "user:status-secret@");
  r.max_answer_bytes = 12;
  auto answer = util::http_request(r);
  EXPECT_EQ(answer.status, 503);
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.body, "refused: xxx");
  r.throw_on_error_status = true;
  try {
    util::http_request(r);
    FAIL() << "no error";
  } catch (const util::GeneralError& e) {
    EXPECT_EQ(std::string(e.what()), server.url("/status/503") + " answered 503: refused: xxx");
  }
  r.url = server.url("/status/204");
  EXPECT_EQ(util::http_request(r).status, 204);
}

TEST(HttpRequest, TransportFailuresAreConnectOrGeneralErrorsWithoutUserInfo) {
  Server server;
  const std::string refused = "http://user:push-secret@127.0.0.1:" + std::to_string(mt::free_port()) + "/x";
  struct Case {
    std::string url;
    bool timeout_is_connect_error;
    std::optional<std::string> prefix;
    std::string kind, message_start;
  };
  const Case cases[] = {
      {refused, true, std::nullopt, "ConnectError", "cannot reach " + util::without_user_info(refused) + ": "},
      {refused, false, "machines platform GET /x failed: ", "ConnectError", "machines platform GET /x failed: "},
      {server.url("/slow", "u:slow-secret@"), true, std::nullopt, "ConnectError",
       "cannot reach " + server.url("/slow") + ": Timeout was reached"},
      {server.url("/slow"), false, std::nullopt, "GeneralError", "cannot reach " + server.url("/slow") + ": Timeout"},
      {"htp://127.0.0.1/x", true, std::nullopt, "GeneralError", "cannot reach htp://127.0.0.1/x: Unsupported protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    util::HttpRequest r;
    r.url = c.url;
    r.timeout_seconds = 1;
    r.timeout_is_connect_error = c.timeout_is_connect_error;
    r.failure_prefix = c.prefix;
    try {
      util::http_request(r);
      FAIL() << "no error";
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(HttpRequest, ReusedConnectionsServeTheThreadsNextRequests) {
  Server server;
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    std::size_t before = server.seen().size();
    for (int i = 0; i < 3; ++i) {
      util::HttpRequest r;
      r.url = server.url("/again");
      r.reuse_connection = reuse;
      EXPECT_EQ(util::http_request(r).status, 200);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 3);
    std::set<int> ports;
    for (std::size_t i = before; i < seen.size(); ++i) ports.insert(seen[i].remote_port);
    EXPECT_EQ(ports.size(), reuse ? 1u : 3u);
  }
}

}  // namespace
