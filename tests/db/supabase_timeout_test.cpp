// A database address that takes the connection but never answers: the
// direct backend gives up after SUPABASE_CONNECT_TIMEOUT_SECONDS with a
// ConnectError, the REST backend after SUPABASE_TIMEOUT_SECONDS with a
// GeneralError for a read and a ConnectError for a write (its answer was
// lost); neither hangs. A PostgreSQL server that stops answering in the
// middle of a session (frozen behind a proxy): every statement ends after
// SUPABASE_TIMEOUT_SECONDS with a ConnectError, and the pool serves again
// once the server does. Own binary: the settings are read once.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/tcp_proxy.hpp"
#include "support/pg.hpp"
#include "supabase_fixture.hpp"
#include "engine/fiber.hpp"
#include "util/supabase.hpp"

using namespace meterops;

namespace {

// Listens on a loopback port and never accepts: the kernel completes the
// TCP handshake, nothing ever speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

class DatabaseTimeouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SUPABASE_CONNECT_TIMEOUT_SECONDS", "2", 1);
    setenv("SUPABASE_TIMEOUT_SECONDS", "2", 1);
  }
};

TEST_F(DatabaseTimeouts, SilentDatabaseIsAConnectErrorWithoutThePassword) {
  SilentListener silent;
  auto client =
      util::supa_client("postgresql://postgres:hush-pw@127.0.0.1:" + std::to_string(silent.port()) + "/x", "k", "r");
  try {
    client.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush-pw"), std::string::npos) << e.what();
  }
}

TEST_F(DatabaseTimeouts, SilentRestServiceIsAGeneralErrorWithoutTheKeys) {
  SilentListener silent;
  auto client = util::supa_client("http://127.0.0.1:" + std::to_string(silent.port()), "anon-hush", "role-hush");
  try {
    client.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::ConnectError& e) {
    ADD_FAILURE() << "the connection was taken, so not a connect error: " << e.what();
  } catch (const util::GeneralError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("escos"), std::string::npos) << e.what();
  }
}

TEST_F(DatabaseTimeouts, SilentRestServiceLosesTheAnswerOfAWrite) {
  SilentListener silent;
  auto client = util::supa_client("http://127.0.0.1:" + std::to_string(silent.port()), "anon-hush", "role-hush");
  const std::vector<std::function<void()>> writes = {
      [&] {
        client.table("topups").update({{"status", "pushing_token"}}).eq("id", "t1").execute();
      },
      [&] {
        client.table("meter_event_log").upsert(util::Row{{"meter_id", "m1"}, {"event_type", 3}}).execute();
      },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "no error";
    } catch (const util::ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("the answer of a write was lost"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hush"), std::string::npos) << e.what();
    }
  }
}

namespace {

// What a call ended with: "ConnectError: <message>", another error's
// description, or "no error". A call still waiting after a generous time
// thaws the proxy (so that it ends) and fails the test.
std::string outcome(meterops::testing::TcpProxy& proxy, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, [&]() -> std::string {
    try {
      call();
      return "no error";
    } catch (const util::ConnectError& e) {
      return std::string("ConnectError: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting for a frozen database after 60 s";
    proxy.thaw();
  }
  return done.get();
}

std::string ids(const util::Response& r) {
  std::string out;
  for (const auto& row : r.data) out += util::row_text(row["id"]) + " ";
  return out;
}

}  // namespace

// The suite's server, reached through a proxy the test freezes.
class FrozenDatabase : public DatabaseTimeouts {
 protected:
  void SetUp() override {
    db.exec(meterops::testing::kSeedSql);
    auto host = db.url().find("@127.0.0.1:") + 11;
    proxy = std::make_unique<meterops::testing::TcpProxy>(
        std::stoi(db.url().substr(host, db.url().find('/', host) - host)));
  }
  // postgresql://postgres:<password>@127.0.0.1:<proxy>/<database>
  std::string url() const {
    return "postgresql://postgres:pw-SECRET@127.0.0.1:" + std::to_string(proxy->port()) + "/" + db.name();
  }
  meterops::testing::TestDatabase db;
  std::unique_ptr<meterops::testing::TcpProxy> proxy;
};

TEST_F(FrozenDatabase, EveryStatementEndsWithAConnectErrorAndThePoolServesAgainAfterThaw) {
  auto flows = util::supa_client(url(), "k", "r");
  auto backend = util::supa_client(url(), "k", "r", "homeportal");
  auto elsewhere = util::supa_client(url(), "k", "r", "no_catalog_read_yet");
  backend.table("topups").select("id").execute();  // its catalog is read now
  struct Case {
    std::string during;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"select from escos", [&] { flows.table("escos").select("id").execute(); }},
      {"select from meter_registry", [&] { flows.table("meter_registry").select("id").each([](util::Row&&) {}); }},
      {"update of topups",
       [&] {
         backend.table("topups")
             .update({{"status", "pushing_token"}})
             .eq("id", "t1")
             .eq("status", "wait_token_push")
             .execute();
       }},
      {"upsert into meter_event_log",
       [&] {
         flows.table("meter_event_log").upsert(util::Row{{"meter_id", "m1"}, {"event_type", 9}}).execute();
       }},
      // The first statement of a schema reads its catalog first.
      {"catalog read", [&] { elsewhere.table("wallets").select("id").execute(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    // A connection in the pool that has answered before, then silence.
    ASSERT_EQ(ids(flows.table("escos").select("id").order("id").execute()), "e1 e2 e3 ");
    proxy->freeze();
    std::string got = outcome(*proxy, c.call);
    EXPECT_EQ(got.rfind("ConnectError: ", 0), 0u) << got;
    EXPECT_NE(got.find("did not answer within 2 s during " + c.during), std::string::npos) << got;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
    proxy->thaw();
    // The connection that got no answer is gone: its late answer never
    // reaches another statement.
    EXPECT_EQ(ids(flows.table("meter_registry").select("id").order("id").execute()), "m1 m2 m3 m4 m5 ");
  }
}

TEST_F(FrozenDatabase, ConnectingEndsWithAConnectErrorAndWorksAfterThaw) {
  auto client = util::supa_client(url(), "k", "r");
  proxy->freeze();  // takes the connection, never answers its start
  std::string got = outcome(*proxy, [&] { client.table("escos").select("id").execute(); });
  EXPECT_EQ(got.rfind("ConnectError: cannot connect to the database at postgresql://postgres:***@127.0.0.1:", 0), 0u)
      << got;
  EXPECT_NE(got.find("did not answer within 2 s"), std::string::npos) << got;
  EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  EXPECT_GE(proxy->accepted(), 1u);
  proxy->thaw();
  EXPECT_EQ(ids(client.table("escos").select("id").order("id").execute()), "e1 e2 e3 ");
}

// Every connection of the pool held by a read that has not finished: a
// request, from a thread or a fiber, waits for one no longer than its
// time-out and ends with a ConnectError, which the outage count takes as
// the database out of reach; once the reads end the pool serves again.
TEST_F(FrozenDatabase, WaitForAFreeConnectionEndsWithinTheTimeOut) {
  auto flows = util::supa_client(url(), "k", "r");
  const std::size_t size = util::database_pool_size();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t holding = 0;
  bool release = false;
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i < size; ++i) {
    holders.emplace_back([&] {
      bool first = true;
      flows.table("escos").select("id").each([&](util::Row&&) {
        if (!std::exchange(first, false)) return;
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
    });
  }
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding == size; }));
  }
  auto said = [&](const std::function<void()>& call) {
    auto done = std::async(std::launch::async, [&]() -> std::string {
      try {
        call();
        return "no error";
      } catch (const util::ConnectError& e) {
        return std::string("ConnectError: ") + e.what();
      } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
      }
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for a connection after 60 s";
      let_go();
    }
    return done.get();
  };
  auto select = [&] { flows.table("escos").select("id").order("id").execute(); };
  for (const auto& [where, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"thread", select},
           {"fiber", [&] { util::run_fibers(util::FiberRunOptions{.threads = 1, .fibers = 1}, select); }}}) {
    SCOPED_TRACE(where);
    std::string got = said(call);
    EXPECT_EQ(got.rfind("ConnectError: the database at postgresql://postgres:***@127.0.0.1:", 0), 0u) << got;
    EXPECT_NE(got.find("did not answer within 2 s during select from escos: no connection came free"),
              std::string::npos)
        << got;
  }
  let_go();
  for (auto& t : holders) t.join();
  EXPECT_EQ(ids(flows.table("escos").select("id").order("id").execute()), "e1 e2 e3 ");
}

// Fibers whose statements share connections: every statement waiting on a
// frozen server ends with its own ConnectError in time, and once the server
// answers again the fibers are served on fresh connections.
TEST_F(FrozenDatabase, FibersSharingAConnectionEachEndWithAConnectError) {
  auto flows = util::supa_client(url(), "k", "r");
  constexpr int kFibers = 12;
  auto in_fibers = [&](const std::function<std::string(int)>& call) {
    std::vector<std::string> said(kFibers);
    std::atomic<int> next{0};
    util::run_fibers(util::FiberRunOptions{.threads = 1, .fibers = kFibers}, [&] {
      int i = next++;
      try {
        said[i] = call(i);
      } catch (const util::ConnectError& e) {
        said[i] = std::string("ConnectError: ") + e.what();
      } catch (const std::exception& e) {
        said[i] = std::string("other error: ") + e.what();
      }
    });
    return said;
  };
  auto read = [&](int) { return ids(flows.table("escos").select("id").order("id").execute()); };
  auto write = [&](int i) {
    flows.table("meter_event_log").upsert(util::Row{{"meter_id", "m1"}, {"event_type", 100 + i}}).execute();
    return std::string("written");
  };
  for (const auto& [during, call] : std::vector<std::pair<std::string, std::function<std::string(int)>>>{
           {"select from escos", read}, {"upsert into meter_event_log", write}}) {
    SCOPED_TRACE(during);
    for (const auto& said : in_fibers(read)) ASSERT_EQ(said, "e1 e2 e3 ");  // connections that answered before
    proxy->freeze();
    std::vector<std::string> said;
    std::string got = outcome(*proxy, [&] { said = in_fibers(call); });
    EXPECT_EQ(got, "no error");
    for (const auto& s : said) {
      EXPECT_EQ(s.rfind("ConnectError: the database at postgresql://postgres:***@127.0.0.1:", 0), 0u) << s;
      EXPECT_NE(s.find("did not answer within 2 s during " + during), std::string::npos) << s;
      EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    }
    proxy->thaw();
    for (const auto& s : in_fibers(read)) EXPECT_EQ(s, "e1 e2 e3 ");
  }
}
