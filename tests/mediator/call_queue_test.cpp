// The completion queue of the mediator calls as an object with a lifetime:
// its thread ends with it, calls pending at its end fail at once, and calls
// in fibers and threads of a run go through the run's queue.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/call_queue.hpp"
#include "mediator/channel.hpp"
#include "support/mediator_sim.hpp"
#include "engine/fiber.hpp"
#include "engine/outage.hpp"

using namespace meterops;
using namespace std::chrono_literals;
namespace mt = meterops::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Threads of this process named as a CallQueue names its thread.
int queue_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "mediator-cq") ++n;
  }
  closedir(d);
  return n;
}

// True once `n` such threads are left (a joined thread may linger in /proc
// for a moment), false after 10 s.
bool queue_threads_become(int n) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (queue_threads() == n) return true;
  }
  return queue_threads() == n;
}

struct Outcome {
  std::string code = "ok";
  std::string message;
  bool sent = true;
  Clock::duration took{};
};

Outcome hardware_of(mediator::VantorMediatorAPI& api, const std::string& serial) {
  Outcome o;
  auto begin = Clock::now();
  try {
    api.hardware(serial);
  } catch (const mediator::MediatorClientException& e) {
    o.code = e.code_str();
    o.message = e.what();
    o.sent = e.sent();
  }
  o.took = Clock::now() - begin;
  return o;
}

// The threads' and fibers' calls all start, then wait this long at the
// simulator: far longer than any test here waits for them.
constexpr int kSlowMs = 20000;

}  // namespace

// Queues made and ended again and again, each time with calls still waiting
// for slow answers: the calls fail at once, and each queue's thread is gone
// with it.
TEST(CallQueue, EndsItsThreadAndItsPendingCallsEachTime) {
  mt::MediatorSim sim(
      nlohmann::json{{"SLOW", {{"delay_ms", kSlowMs}, {"hardware", "P1.cx"}}}, {"FAST", {{"hardware", "P3.ax"}}}});
  mediator::VantorMediatorAPI api(sim.address(), std::nullopt, 60s);
  ASSERT_TRUE(api.channel()->WaitForConnected(std::chrono::system_clock::now() + 30s));
  const int before = queue_threads();
  constexpr int kCalls = 6;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Outcome> slow(kCalls);
    Outcome fast;
    std::vector<std::thread> callers;
    {
      mediator::CallQueue queue(round % 2 ? 2000us : 0us);
      EXPECT_EQ(queue_threads(), before + 1);
      std::atomic<int> started{0};
      for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
          mediator::CallQueue::Use use(queue);
          ++started;
          slow[i] = hardware_of(api, "SLOW");
        });
      }
      {
        mediator::CallQueue::Use use(queue);
        fast = hardware_of(api, "FAST");  // the queue answers while the slow calls wait
      }
      while (started.load() < kCalls) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);  // the slow calls are at the simulator now
      auto ending = Clock::now();
      queue.shutdown();
      EXPECT_LT(Clock::now() - ending, 10s);  // not the answers' 20 s
      EXPECT_TRUE(queue_threads_become(before));
      for (auto& t : callers) t.join();
      // Still alive, but closed: a call through it fails without being sent.
      mediator::CallQueue::Use use(queue);
      util::take_unreachable();
      auto late = hardware_of(api, "FAST");
      EXPECT_EQ(late.code, "CANCELLED");
      EXPECT_FALSE(late.sent);
      EXPECT_NE(late.message.find("hardware for meter FAST failed (CANCELLED): the mediator call queue is shut "
                                  "down; the call was not sent"),
                std::string::npos)
          << late.message;
      // Not the mediator's fault: no outage is counted for it.
      EXPECT_EQ(util::take_unreachable(), util::Unreachable::none);
    }
    EXPECT_TRUE(queue_threads_become(before));
    EXPECT_EQ(fast.code, "ok") << fast.message;
    for (const auto& o : slow) {
      EXPECT_EQ(o.code, "CANCELLED");
      EXPECT_NE(o.message.find("hardware for meter SLOW failed (CANCELLED): the mediator call queue was shut down "
                               "while the call was pending"),
                std::string::npos)
          << o.message;
      EXPECT_TRUE(o.sent);  // it went out: the meter may have done it
      EXPECT_LT(o.took, std::chrono::milliseconds(kSlowMs));
    }
  }
  // Calls outside any queue's Use go through the default queue, unharmed.
  EXPECT_EQ(hardware_of(api, "FAST").code, "ok");
}

// A fiber run's calls through its gathering queue, many fibers of one thread
// holding their Uses in any order; then the queue ends with nothing pending.
TEST(CallQueue, FibersCallThroughTheRunsGatheringQueue) {
  mt::MediatorSim sim(nlohmann::json{{"M1", {{"delay_ms", 30}, {"hardware", "P1.cx"}}}});
  mediator::VantorMediatorAPI api(sim.address(), std::nullopt, 30s);
  const int before = queue_threads();
  constexpr std::size_t kFibers = 40;
  std::atomic<int> ok{0};
  {
    util::FiberRunOptions o;
    o.threads = 2;
    o.fibers = kFibers;
    o.gather = 3ms;
    o.gather_from = 1;
    mediator::CallQueue queue(util::gather_window(o));
    util::run_fibers(o, [&] {
      mediator::CallQueue::Use use(queue);
      EXPECT_EQ(&mediator::CallQueue::current(), &queue);
      for (int k = 0; k < 3; ++k) {
        auto r = hardware_of(api, "M1");
        if (r.code == "ok") ++ok;
        EXPECT_EQ(r.code, "ok") << r.message;
      }
    });
    EXPECT_EQ(queue_threads(), before + 1);
  }
  EXPECT_TRUE(queue_threads_become(before));
  EXPECT_EQ(ok.load(), static_cast<int>(kFibers) * 3);
  EXPECT_EQ(sim.calls("hardware").size(), kFibers * 3);
}

// A connection wait in a fiber whose deadline passes with no change (gRPC
// completes it with ok false): not connected, on time.
TEST(CallQueue, AConnectionWaitInAFiberEndsAtItsDeadline) {
  // Nothing listens on a port of a simulator that was stopped.
  int port;
  {
    mt::MediatorSim gone;
    port = gone.port();
  }
  mediator::VantorPrepayAPI prepay("127.0.0.1:" + std::to_string(port), std::nullopt, 30s);
  mediator::CallQueue queue;
  bool connected = true;
  Clock::duration took{};
  util::run_fibers(util::FiberRunOptions{.threads = 1, .fibers = 1}, [&] {
    mediator::CallQueue::Use use(queue);
    auto begin = Clock::now();
    connected = prepay.wait_connected(300ms);
    took = Clock::now() - begin;
  });
  EXPECT_FALSE(connected);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 20s);
  // Closed: a wait starts nothing and says not connected.
  queue.shutdown();
  util::run_fibers(util::FiberRunOptions{.threads = 1, .fibers = 1}, [&] {
    mediator::CallQueue::Use use(queue);
    connected = prepay.wait_connected(5s);
  });
  EXPECT_FALSE(connected);
}

// The Uses of one thread: the innermost queue serves, and the default queue
// again once they are gone.
TEST(CallQueue, UsesNestOnAThread) {
  auto& fallback = mediator::CallQueue::current();
  mediator::CallQueue a, b;
  {
    mediator::CallQueue::Use ua(a);
    EXPECT_EQ(&mediator::CallQueue::current(), &a);
    {
      mediator::CallQueue::Use ub(b);
      mediator::CallQueue::Use ub2(b);
      EXPECT_EQ(&mediator::CallQueue::current(), &b);
    }
    EXPECT_EQ(&mediator::CallQueue::current(), &a);
    std::thread([&] { EXPECT_EQ(&mediator::CallQueue::current(), &fallback); }).join();
  }
  EXPECT_EQ(&mediator::CallQueue::current(), &fallback);
  EXPECT_FALSE(fallback.closed());
}
