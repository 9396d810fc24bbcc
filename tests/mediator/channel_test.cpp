// Channel sharing between mediator clients: one gRPC channel per address and
// credentials, each client with its own deadline, and a shared channel that
// comes back after its mediator was restarted.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"
#include "util/errors.hpp"

using namespace meterops;
using namespace std::chrono_literals;
namespace mt = meterops::testing;

namespace {

// The error code and message of a call, or "ok".
std::pair<std::string, std::string> outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const mediator::MediatorClientException& e) {
    return {e.code_str(), e.what()};
  }
  return {"ok", ""};
}

using meterops::testing::ScopedEnv;

}  // namespace

TEST(SharedChannel, ClientsOfOneAddressShareAChannelEachWithItsOwnDeadline) {
  // Every answer for SLOW takes 800 ms.
  mt::MediatorSim sim(nlohmann::json{{"SLOW", {{"delay_ms", 800}, {"hardware", "P1.cx"}}}});
  mediator::set_deadline(300ms);  // what a client without its own deadline gets
  mediator::VantorMediatorAPI patient(sim.address(), std::nullopt, 5s);
  mediator::VantorMediatorAPI hasty(sim.address(), std::nullopt, 100ms);
  mediator::VantorMediatorAPI by_setting(sim.address());
  mediator::VantorPrepayAPI prepay(sim.address(), std::nullopt, 5s);
  ASSERT_NE(patient.channel(), nullptr);
  EXPECT_EQ(patient.channel(), hasty.channel());
  EXPECT_EQ(patient.channel(), by_setting.channel());
  EXPECT_EQ(patient.channel(), prepay.channel());
  // Connected before the short deadlines count, so they can only run out on
  // the meter's delay, never while a loaded machine is still connecting.
  ASSERT_TRUE(patient.channel()->WaitForConnected(std::chrono::system_clock::now() + 30s));

  // All at once on the one channel: only the patient clients wait long enough.
  std::pair<std::string, std::string> p, h, s, b;
  {
    std::vector<std::jthread> calls;
    calls.emplace_back([&] { p = outcome([&] { EXPECT_EQ(patient.hardware("SLOW"), "P1.cx"); }); });
    calls.emplace_back([&] { h = outcome([&] { hasty.hardware("SLOW"); }); });
    calls.emplace_back([&] { s = outcome([&] { by_setting.hardware("SLOW"); }); });
    calls.emplace_back([&] { b = outcome([&] { prepay.prepay_balance("SLOW"); }); });
  }
  mediator::set_deadline(30s);
  EXPECT_EQ(p.first, "ok");
  EXPECT_EQ(b.first, "ok");
  EXPECT_EQ(h.first, "DEADLINE_EXCEEDED");
  EXPECT_EQ(s.first, "DEADLINE_EXCEEDED");
  EXPECT_NE(h.second.find("hardware for meter SLOW failed (DEADLINE_EXCEEDED)"), std::string::npos) << h.second;

  // A timed-out call leaves the shared channel usable for the others.
  EXPECT_EQ(outcome([&] { patient.firmware_version("SLOW"); }).first, "ok");

  // One channel, one connection: every call the mediator saw came from the same peer.
  std::set<std::string> peers;
  for (const auto& j : sim.journal()) peers.insert(j.value("peer", ""));
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers.count(""));
}

TEST(SharedChannel, ClientsBuiltFromManyThreadsGetTheSameChannel) {
  mt::MediatorSim sim;
  std::vector<std::shared_ptr<grpc::Channel>> seen(16);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) {
          mediator::VantorMediatorAPI api(sim.address());
          if (k == 0) seen[i] = api.channel();
          EXPECT_EQ(api.channel(), seen[i]);
        }
      });
    }
  }
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(SharedChannel, OtherAddressOrCredentialsGetAnotherChannel) {
  mt::TempDir d;
  std::string script = "set -e; cd " + d.path() +
                       "; for n in one two; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key -out $n.pem"
                       " -days 1 -subj /CN=test-$n 2>/dev/null; done";
  if (mt::run_process("/bin/sh", {"-c", script}).status != 0) FAIL() << "openssl failed (scripts/setup installs it)";

  std::string a = "127.0.0.1:50991", b = "127.0.0.1:50992", a_by_name = "localhost:50991";
  auto channel_of = [](const std::string& address) { return mediator::VantorMediatorAPI(address).channel(); };
  auto plain_a = channel_of(a);
  struct Case {
    const char* what;
    std::string address;
    std::optional<std::string> ca;
  };
  const Case cases[] = {
      {"another port", b, std::nullopt},
      {"the same mediator by another name", a_by_name, std::nullopt},
      {"TLS with one CA", a, d.file("one.pem")},
      {"TLS with another CA", a, d.file("two.pem")},
  };
  std::vector<std::shared_ptr<grpc::Channel>> channels = {plain_a};
  for (const auto& c : cases) {
    ScopedEnv ca("MEDIATOR_CA_CERT", c.ca);
    auto ch = channel_of(c.address);
    for (const auto& other : channels) EXPECT_NE(ch, other) << c.what;
    channels.push_back(ch);
    // The same pair again gets the channel just made.
    EXPECT_EQ(channel_of(c.address), ch) << c.what;
    EXPECT_EQ(mediator::VantorPrepayAPI(c.address).channel(), ch) << c.what;
  }
  // Back to plaintext: the first channel again.
  EXPECT_EQ(channel_of(a), plain_a);
}

TEST(SharedChannel, CarriesCallsAgainAfterTheMediatorRestarts) {
  std::optional<mt::MediatorSim> sim;
  sim.emplace(nlohmann::json{{"S1", {{"hardware", "P1.ax"}}}});
  int port = sim->port();
  mediator::VantorMediatorAPI api(sim->address(), std::nullopt, 2s);
  EXPECT_EQ(api.hardware("S1"), "P1.ax");

  sim->stop();
  // Refused by a mediator going away, or re-sent by gRPC (the mediator never
  // processed it) and then waiting in vain for its return.
  auto down = outcome([&] { api.hardware("S1"); });
  EXPECT_TRUE(down.first == "UNAVAILABLE" || down.first == "DEADLINE_EXCEEDED") << down.first << ": " << down.second;

  sim.reset();
  sim.emplace(nlohmann::json{{"S1", {{"hardware", "P3.ax"}}}}, 0,
              std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(sim->port(), port);
  // A new client for the address gets the same channel, and calls go through
  // again once it has reconnected (bounded: reconnect backoff is at most 5 s).
  mediator::VantorMediatorAPI later("127.0.0.1:" + std::to_string(port), std::nullopt, 2s);
  EXPECT_EQ(later.channel(), api.channel());
  std::pair<std::string, std::string> last;
  for (int i = 0; i < 150; ++i) {
    last = outcome([&] { EXPECT_EQ(later.hardware("S1"), "P3.ax"); });
    if (last.first == "ok") break;
    EXPECT_TRUE(last.first == "UNAVAILABLE" || last.first == "DEADLINE_EXCEEDED") << last.first << ": " << last.second;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last.first, "ok") << last.second;
  EXPECT_EQ(outcome([&] { EXPECT_EQ(api.hardware("S1"), "P3.ax"); }).first, "ok");
}

// Calls wait for a connection within their deadline: a mediator that is
// not up yet, or restarting, when the call begins costs time, not a failure.
TEST(SharedChannel, CallWaitsForAMediatorThatComesUpWithinTheDeadline) {
  mt::TempDir dir;
  const std::string journal = dir.file("journal.jsonl");
  struct Case {
    const char* what;
    bool running_before;  // a simulator on the port, stopped before the call
  };
  for (const Case& c : {Case{"not started yet", false}, Case{"restarting", true}}) {
    SCOPED_TRACE(c.what);
    int port = mt::free_port();
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--journal", journal};
    std::string token = std::string("tok-up-") + (c.running_before ? "b" : "a");
    mediator::VantorPrepayAPI api("127.0.0.1:" + std::to_string(port), std::nullopt, 20s);
    if (c.running_before) {
      mt::MediatorSim before(nlohmann::json::object(), 0, args);
      EXPECT_FALSE(api.token_status("S1", token).accepted);
      EXPECT_EQ(before.stop(), 0);
      // Restarting, as the client has seen it: its connection is gone.
      for (int i = 0; i < 500 && api.channel()->GetState(false) == GRPC_CHANNEL_READY; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::atomic<bool> began{false};
    std::pair<std::string, std::string> pushed;
    std::jthread call([&] {
      began = true;
      pushed = outcome([&] { api.token_push("S1", token); });
    });
    for (int i = 0; i < 1000 && !began; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);  // the call is waiting for a connection by now
    mt::MediatorSim sim(nlohmann::json::object(), 0, args);
    call.join();
    EXPECT_EQ(pushed.first, "ok") << pushed.second;
    EXPECT_EQ(sim.deliveries(token), 1);
    EXPECT_TRUE(api.token_status("S1", token).accepted);
  }
}

TEST(SharedChannel, UnreachableMediatorFailsUnavailableAndNothingIsSent) {
  std::string closed = "127.0.0.1:" + std::to_string(mt::free_port());
  mediator::VantorPrepayAPI api(closed, std::nullopt, 300ms);
  try {
    api.token_push("S1", "tok-unsent");
    ADD_FAILURE() << "no error";
  } catch (const mediator::MediatorClientException& e) {
    EXPECT_EQ(e.code_str(), "UNAVAILABLE");
    EXPECT_FALSE(e.sent());
    EXPECT_NE(std::string(e.what()).find("token_push for meter S1 failed (UNAVAILABLE)"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("the call was not sent"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("tok-unsent"), std::string::npos) << e.what();
  }
  // A call that reached a mediator too slow to answer may have been done.
  mt::MediatorSim slow(nlohmann::json{{"S1", {{"delay_ms", 1500}}}});
  mediator::VantorPrepayAPI hasty(slow.address(), std::nullopt, 300ms);
  try {
    hasty.token_push("S1", "tok-slow");
    ADD_FAILURE() << "no error";
  } catch (const mediator::MediatorClientException& e) {
    EXPECT_EQ(e.code_str(), "DEADLINE_EXCEEDED");
    EXPECT_TRUE(e.sent());
  }
}

TEST(SharedChannel, WaitConnectedIsBoundedByItsTimeoutAndTheConnectSetting) {
  mt::MediatorSim sim;
  std::string closed = "127.0.0.1:" + std::to_string(mt::free_port());
  struct Case {
    const char* what;
    std::string address;
    std::optional<std::chrono::milliseconds> timeout;  // none: the setting alone
    std::chrono::milliseconds setting;
    bool connected;
  };
  // A live mediator gets generous bounds: a loaded machine (sanitizers) may
  // take longer than 300 ms to connect.
  const std::vector<Case> cases = {
      {"live mediator", sim.address(), 20s, 20s, true},
      {"live mediator, the setting's bound", sim.address(), std::nullopt, 20s, true},
      {"nothing listening", closed, 300ms, 300ms, false},
      // The setting caps a longer wait.
      {"nothing listening, an hour asked", closed, std::chrono::hours(1), 300ms, false},
      {"nothing listening, the setting's bound", closed, std::nullopt, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mediator::set_connect_timeout(c.setting);
    mediator::VantorPrepayAPI api(c.address);
    auto waited = std::async(std::launch::async,
                             [&] { return c.timeout ? api.wait_connected(*c.timeout) : api.wait_connected(); });
    // A guard against a wait that ignores its bounds, far above them.
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.connected);
  }
  mediator::set_connect_timeout(10s);
  EXPECT_EQ(sim.journal().size(), 0u);  // connecting sends no call
}

// A mediator address never carries user information: it would put a password
// into every log line that names the mediator. Refused, and shown masked.
TEST(SharedChannel, AddressWithUserInformationIsRefusedMasked) {
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"u:hunter2@127.0.0.1:50051",
       "mediator address must be host:port without user information, got "
       "'***@127.0.0.1:50051'"},
      {"hunter2@mediator.internal:50051", "got '***@mediator.internal:50051'"},
      {"u:p@hunter2@[::1]:50051", "got '***@[::1]:50051'"},
      {"127.0.0.1:50051\r\n", "mediator address must be host:port, got '127.0.0.1:50051\?\?'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    try {
      mediator::check_address(c.address);
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.shown), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(mediator::check_address("[::1]:50051"));
  EXPECT_NO_THROW(mediator::check_address("mediator.internal:1"));
}
