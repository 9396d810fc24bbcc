// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "supabase_fake_rest.hpp"
#include "util/supabase.hpp"

using namespace meterops;
using util::Row;

using meterops::testing::FakeRest;

TEST(RestClient, SelectRequestCarriesFiltersHeadersAndEncoding) {
  FakeRest rest;
  rest.body = R"([{"id":"e1","code":"ACME"}])";
  auto client = util::supa_client(rest.url(), "anon-key", "role-key", "homeportal");
  auto r = client.table("topups")
               .select("id, meter, token, status, meters(serial)")
               .eq("status", "wait token,(x)%")
               .is_("used_at", "null")
               .in_("meter", {"hm1", "a,b", "q\"t", "é"})
               .order("id", true)
               .limit(5)
               .execute();
  EXPECT_EQ(r.data[0]["code"], "ACME");
  auto s = rest.last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/rest/v1/topups");
  EXPECT_EQ(s.query,
            "select=id,meter,token,status,meters(serial)&status=eq.wait token,(x)%&used_at=is.null"
            "&meter=in.(hm1,\"a,b\",\"q\\\"t\",é)&order=id.desc&limit=5");
  EXPECT_EQ(s.headers.find("apikey")->second, "anon-key");
  EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer role-key");
  EXPECT_EQ(s.headers.find("Accept-Profile")->second, "homeportal");
  EXPECT_EQ(s.headers.count("Content-Profile"), 0u);
}

TEST(RestClient, EachReadsTheAnswerRowByRow) {
  FakeRest rest;
  rest.body = R"([{"id":"m1","serial":"S1"},{"id":"m2","serial":"S2"}])";
  auto client = util::supa_client(rest.url(), "k", "r");
  std::vector<std::string> ids;
  client.table("meter_registry").select("id,serial").order("serial").each([&](Row&& row) { ids.push_back(row["id"]); });
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(rest.seen.size(), 1u);
  EXPECT_EQ(rest.last().query, "select=id,serial&order=serial.asc");
}

TEST(RestClient, WritesUsePatchAndPostWithPreferences) {
  FakeRest rest;
  auto flows = util::supa_client(rest.url(), "k", "r");
  flows.table("meter_shadows").update({{"clock_time_diff_seconds", 0}}).eq("id", "m 1").execute();
  auto s = rest.last();
  EXPECT_THROW(flows.table("meter_shadows").update({{"clock_time_diff_seconds", 0}}).execute(), util::GeneralError);
  EXPECT_EQ(rest.seen.size(), 1u);  // refused before anything is sent
  EXPECT_EQ(s.method, "PATCH");
  EXPECT_EQ(s.query, "id=eq.m 1");
  EXPECT_EQ(s.body, R"({"clock_time_diff_seconds":0})");
  EXPECT_EQ(s.headers.find("Prefer")->second, "return=representation");
  EXPECT_EQ(s.headers.count("Content-Profile"), 0u);

  auto backend = util::supa_client(rest.url(), "k", "r", "homeportal");
  backend.table("meter_event_log")
      .upsert(Row::array({Row{{"meter_id", "m1"}, {"event_type", 3}}}), "meter_id,timestamp,event_type", true)
      .execute();
  s = rest.last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/rest/v1/meter_event_log");
  EXPECT_EQ(s.query, "on_conflict=meter_id,timestamp,event_type");
  EXPECT_EQ(s.body, R"([{"meter_id":"m1","event_type":3}])");
  EXPECT_EQ(s.headers.find("Prefer")->second, "return=representation,resolution=ignore-duplicates");
  EXPECT_EQ(s.headers.find("Content-Profile")->second, "homeportal");
  EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
}

TEST(RestClient, FailuresAreClearAndKeepKeysOut) {
  FakeRest rest;
  auto client = util::supa_client(rest.url(), "anon-SECRET", "role-SECRET");
  struct Case {
    int status;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {500, R"({"message":"boom","code":"XX000"})", "HTTP 500: boom (code XX000)"},
      {400, "plain text failure", "HTTP 400: plain text failure"},
      {200, "<html>not json</html>", "not JSON"},
      {200, R"({"a":1})", ""},  // a single object is one row
  };
  for (const auto& c : cases) {
    rest.status = c.status;
    rest.body = c.body;
    try {
      auto r = client.table("escos").select("id").execute();
      EXPECT_TRUE(c.says.empty()) << "no error for " << c.body;
      EXPECT_EQ(r.data.size(), 1u);
    } catch (const util::GeneralError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  // A write the service refused: it answered, so nothing was lost.
  rest.status = 503;
  rest.body = R"({"message":"overloaded"})";
  try {
    client.table("topups").update({{"status", "pushing_token"}}).eq("id", "t1").execute();
    ADD_FAILURE();
  } catch (const util::ConnectError& e) {
    ADD_FAILURE() << "an answered write is no lost answer: " << e.what();
  } catch (const util::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 503: overloaded"), std::string::npos) << e.what();
  }
  auto closed = util::supa_client("http://user:pw-SECRET@127.0.0.1:" + std::to_string(meterops::testing::free_port()),
                                  "anon-SECRET", "role-SECRET");
  try {
    closed.table("escos").select("id").execute();
    ADD_FAILURE();
  } catch (const util::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
}

// Keys given to the client by a library caller (the programs refuse such
// settings at start): one holding a line break never reaches the wire.
TEST(RestClient, KeyWithALineBreakNeverReachesTheWire) {
  FakeRest rest;
  const std::pair<std::string, std::string> keys[] = {
      {"anon-k3y\r\nX-Injected: yes", "role"},
      {"anon", "backend-k3y\n"},
  };
  for (const auto& [anon, role] : keys) {
    auto client = util::supa_client(rest.url(), anon, role);
    try {
      client.table("escos").select("id").execute();
      ADD_FAILURE() << "sent";
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("k3y"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(rest.seen.empty()) << rest.seen.front().target;
}

TEST(RestClient, ManyThreadsShareOneClient) {
  FakeRest rest;
  rest.body = R"([{"id":"m1"}])";
  auto client = util::supa_client(rest.url(), "k", "r");
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        try {
          if (client.table("meter_registry").select("id").eq("id", "m1").execute().data.size() != 1) ++errors;
        } catch (...) {
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
}

namespace {

// An HTTP/1.1 service on a loopback port that answers every request with
// one row and keeps the connection, except the second request on a
// connection: that one it reads whole and then closes the connection
// without a word, as a service (or a proxy before it) that goes down
// right after taking a request. Records each request line it read.
class DropsSecondRequest {
 public:
  DropsSecondRequest() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DropsSecondRequest() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits (in short steps, until the test ends) for `fd` to be readable.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // One request (head and body); its request line, or "" at the end.
  std::string read_request(int fd, std::string& buffer) {
    char chunk[4096];
    auto more = [&] {
      if (!readable(fd)) return false;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return "";
    }
    std::string head = buffer.substr(0, head_end);
    std::size_t body = 0;
    for (std::size_t at = 0; at < head.size();) {
      auto eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-length:", 0) == 0) body = std::stoul(line.substr(15));
      at = eol == std::string::npos ? head.size() : eol + 2;
    }
    while (buffer.size() < head_end + 4 + body) {
      if (!more()) return "";
    }
    buffer.erase(0, head_end + 4 + body);
    return head.substr(0, head.find(" HTTP/"));
  }

  void serve() {
    while (readable(listener_)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string buffer;
      for (int n = 1;; ++n) {
        std::string line = read_request(fd, buffer);
        if (line.empty()) break;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(line);
        }
        if (n == 2) break;  // taken, never answered
        const std::string body = R"([{"id":"m1"}])";
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace

// libcurl sends a request again by itself, on a fresh connection, when a
// reused one dies before any answer. A read may; a write that did reach
// the service must not be sent twice: its answer is lost, and the caller
// reads back.
TEST(RestClient, AWriteOnAConnectionThatDiesIsSentOnceAndItsAnswerLost) {
  struct Case {
    std::string request;
    std::function<void(const util::Client&)> call;
  };
  const std::vector<Case> writes = {
      {"PATCH /rest/v1/topups?id=eq.t1&status=eq.wait_token_push",
       [](const util::Client& c) {
         c.table("topups")
             .update({{"status", "pushing_token"}})
             .eq("id", "t1")
             .eq("status", "wait_token_push")
             .execute();
       }},
      {"POST /rest/v1/meter_event_log",
       [](const util::Client& c) {
         c.table("meter_event_log").upsert(Row{{"meter_id", "m1"}, {"event_type", 3}}).execute();
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.request);
    DropsSecondRequest service;
    auto client = util::supa_client(service.url(), "k", "r");
    client.table("topups").select("id").execute();  // the connection is kept for the write
    try {
      w.call(client);
      ADD_FAILURE() << "no error";
    } catch (const util::ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("the answer of a write was lost"), std::string::npos) << e.what();
    }
    EXPECT_EQ(service.seen(), (std::vector<std::string>{"GET /rest/v1/topups?select=id", w.request}));
  }

  // A read is simply asked again.
  DropsSecondRequest service;
  auto client = util::supa_client(service.url(), "k", "r");
  client.table("topups").select("id").execute();
  EXPECT_EQ(util::as_list(client.table("meters").select("id").execute()).size(), 1u);
  EXPECT_EQ(service.seen(), (std::vector<std::string>{"GET /rest/v1/topups?select=id", "GET /rest/v1/meters?select=id",
                                                      "GET /rest/v1/meters?select=id"}));
}
