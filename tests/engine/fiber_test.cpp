// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "engine/fiber.hpp"

#include <fpu_control.h>
#include <gtest/gtest.h>
#include <pmmintrin.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/errors.hpp"
#include "engine/outage.hpp"

namespace mu = meterops::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

mu::FiberRunOptions options(std::size_t threads, std::size_t fibers) {
  mu::FiberRunOptions o;
  o.threads = threads;
  o.fibers = fibers;
  o.blocking_threads = 2;
  return o;
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

}  // namespace

// Thousands of waits at once on a couple of threads: every body runs to its
// end, and only the given threads ever run them.
TEST(Fibers, ThousandsWaitAtOnceOnTwoThreads) {
  std::atomic<int> ended{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> waiting{0};
  std::atomic<int> peak{0};
  mu::run_fibers(options(2, 3000), [&] {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    int now = ++waiting;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    mu::sleep_until(Clock::now() + 50ms);
    --waiting;
    ++ended;
  });
  EXPECT_EQ(ended.load(), 3000);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_GT(peak.load(), 1500);  // they waited together, not one after another per thread
  EXPECT_FALSE(mu::in_fiber());
}

// An Event set from another thread, before or after the fiber waits, and a
// deadline that passes first.
TEST(Fibers, EventsWakeFibersFromOtherThreadsAndDeadlinesEndWaits) {
  struct Case {
    const char* name;
    std::chrono::milliseconds set_after;  // negative: never set
    std::chrono::milliseconds deadline;   // 0: wait without one
    bool woken;
  };
  const Case cases[] = {
      {"set before the wait", 0ms, 0ms, true},         {"set while waiting", 30ms, 0ms, true},
      {"set before the deadline", 20ms, 5000ms, true}, {"deadline first", -1ms, 30ms, false},
      {"set after the deadline", 200ms, 20ms, false},
  };
  for (const auto& c : cases) {
    mu::Event event;
    std::thread setter;
    if (c.set_after >= 0ms) {
      if (c.set_after == 0ms)
        event.set();
      else
        setter = std::thread([&] {
          std::this_thread::sleep_for(c.set_after);
          event.set();
        });
    }
    bool woken = false;
    mu::run_fibers(options(1, 1), [&] {
      woken = c.deadline == 0ms ? (event.wait(), true) : event.wait_until(Clock::now() + c.deadline);
    });
    if (setter.joinable()) setter.join();
    EXPECT_EQ(woken, c.woken) << c.name;
  }
}

// A fiber waiting on a descriptor leaves its thread to the others: on one
// thread, the writer fiber runs while the reader waits, so the reader is
// woken long before its deadline.
TEST(Fibers, DescriptorWaitsLetTheThreadRunOtherFibers) {
  SocketPair sp;
  std::atomic<int> turn{0};
  bool readable = false;
  bool quiet = true;
  mu::run_fibers(options(1, 3), [&] {
    int me = turn++;
    if (me == 0) {
      readable = mu::wait_fd(sp.fd[0], POLLIN, Clock::now() + 10s);
    } else if (me == 1) {
      mu::sleep_until(Clock::now() + 20ms);
      EXPECT_EQ(write(sp.fd[1], "x", 1), 1);
    } else {
      // Nobody writes the other way: the deadline ends it.
      quiet = mu::wait_fd(sp.fd[1], POLLIN, Clock::now() + 30ms);
    }
  });
  EXPECT_TRUE(readable);
  EXPECT_FALSE(quiet);
  // Outside a fiber the same call polls.
  char c;
  EXPECT_EQ(read(sp.fd[0], &c, 1), 1);
  EXPECT_FALSE(mu::wait_fd(sp.fd[0], POLLIN, Clock::now() + 10ms));
}

// Waits that end long before their deadline, thousands of them, next to
// waits that must end by theirs: the deadlines left behind are dropped, and
// the ones still waited on keep their time.
TEST(Fibers, DeadlinesOfEndedWaitsDoNotDisturbTheOthers) {
  constexpr int kBusy = 8;
  constexpr int kWaits = 1000;
  SocketPair pairs[kBusy];
  for (auto& sp : pairs) ASSERT_EQ(write(sp.fd[1], "x", 1), 1);  // readable from now on
  std::atomic<int> turn{0};
  bool unset_woken = true;
  Clock::duration unset_took{}, slept{};
  std::atomic<int> answered{0};
  mu::run_fibers(options(1, kBusy + 2), [&] {
    int me = turn++;
    auto start = Clock::now();
    if (me == 0) {
      mu::Event never;
      unset_woken = never.wait_until(start + 300ms);
      unset_took = Clock::now() - start;
    } else if (me == 1) {
      mu::sleep_until(start + 150ms);
      slept = Clock::now() - start;
    } else {
      int fd = pairs[me - 2].fd[0];
      for (int i = 0; i < kWaits; ++i) {
        if (mu::wait_fd(fd, POLLIN, Clock::now() + 30s)) ++answered;
      }
    }
  });
  EXPECT_EQ(answered.load(), kBusy * kWaits);
  EXPECT_FALSE(unset_woken);
  EXPECT_GE(unset_took, 300ms);
  EXPECT_GE(slept, 150ms);
}

// Gathering (a wide window, every fiber counting): events that come while
// the thread waits out a window, from other threads or on descriptors, are
// all taken at its end, and a deadline inside the window is kept, not
// pushed to the window's end.
TEST(Fibers, GatheringLosesNoWakeAndKeepsDeadlines) {
  constexpr int kSetters = 40;
  constexpr int kReaders = 8;
  mu::Event events[kSetters];
  SocketPair pairs[kReaders];
  std::atomic<int> turn{0};
  std::atomic<int> set_seen{0}, read_seen{0};
  bool deadline_woken = true;
  Clock::duration deadline_took{};
  std::thread other([&] {
    for (int round = 0; round < 4; ++round) {
      std::this_thread::sleep_for(30ms);
      for (int i = round; i < kSetters; i += 4) events[i].set();
      for (int i = round; i < kReaders; i += 4) EXPECT_EQ(write(pairs[i].fd[1], "x", 1), 1);
    }
  });
  auto o = options(1, kSetters + kReaders + 1);
  o.gather = 400ms;
  o.gather_from = 1;
  mu::run_fibers(o, [&] {
    int me = turn++;
    if (me < kSetters) {
      events[me].wait();
      ++set_seen;
    } else if (me < kSetters + kReaders) {
      if (mu::wait_fd(pairs[me - kSetters].fd[0], POLLIN, Clock::now() + 30s)) ++read_seen;
    } else {
      // Woken by the first round's events, then a short deadline inside the window.
      events[0].wait();
      auto start = Clock::now();
      mu::Event never;
      deadline_woken = never.wait_until(start + 20ms);
      deadline_took = Clock::now() - start;
    }
  });
  other.join();
  EXPECT_EQ(set_seen.load(), kSetters);
  EXPECT_EQ(read_seen.load(), kReaders);
  EXPECT_FALSE(deadline_woken);
  EXPECT_LT(deadline_took, 300ms);  // well inside the 400 ms window
}

// The window a run gathers at, which its mediator call queue is given: only
// when its threads carry gather_from fibers each.
TEST(Fibers, GatherWindowOnlyForARunLoadedEnough) {
  struct Case {
    std::size_t threads, fibers;
    std::chrono::microseconds gather;
    std::size_t gather_from;
    std::chrono::microseconds window;
  };
  const Case cases[] = {
      {1, 256, 4000us, 256, 4000us},  // exactly gather_from on the one thread
      {1, 255, 4000us, 256, 0us},     // one fiber short
      {2, 511, 4000us, 256, 4000us},  // the busier thread carries 256
      {2, 510, 4000us, 256, 0us},     // 255 each
      {8, 16, 4000us, 2, 4000us},     // 2 each
      {8, 8, 4000us, 2, 0us},         // 1 each
      {1, 5000, 0us, 256, 0us},       // no window asked for
      {0, 0, 4000us, 1, 4000us},      // one thread and one fiber at least
  };
  for (const auto& c : cases) {
    mu::FiberRunOptions o;
    o.threads = c.threads;
    o.fibers = c.fibers;
    o.gather = c.gather;
    o.gather_from = c.gather_from;
    EXPECT_EQ(mu::gather_window(o), c.window) << c.threads << " threads, " << c.fibers << " fibers";
  }
}

// Fibers holding a scarce thing across a wait: with a blocking wait the one
// thread would wait for itself; with the queue every fiber gets its turn.
TEST(Fibers, WaitQueueHandsTurnsToFibersOnTheSameThread) {
  std::mutex mu;
  mu::WaitQueue waiters;
  int free_slots = 2;
  int done = 0;
  int most_held = 0;
  mu::run_fibers(options(1, 40), [&] {
    {
      std::unique_lock lock(mu);
      while (free_slots == 0) waiters.wait(lock);
      --free_slots;
      most_held = std::max(most_held, 2 - free_slots);
    }
    mu::sleep_until(Clock::now() + 2ms);
    std::lock_guard lock(mu);
    ++free_slots;
    ++done;
    waiters.wake_one();
  });
  EXPECT_EQ(done, 40);
  EXPECT_EQ(most_held, 2);

  // A waiter whose deadline passes leaves the queue: a later wake goes to nobody.
  std::unique_lock lock(mu);
  EXPECT_FALSE(waiters.wait_until(lock, Clock::now() + 10ms));
  waiters.wake_one();
}

// The C++ runtime's exception state is each fiber's own: a fiber suspended
// inside a catch block still re-throws its own exception after another
// fiber threw and caught one meanwhile.
TEST(Fibers, EachFiberKeepsItsOwnExceptionInFlight) {
  std::atomic<int> turn{0};
  std::string rethrown;
  mu::run_fibers(options(1, 2), [&] {
    if (turn++ == 0) {
      try {
        try {
          throw std::runtime_error("first");
        } catch (...) {
          mu::sleep_until(Clock::now() + 20ms);  // the other fiber throws meanwhile
          throw;
        }
      } catch (const std::exception& e) {
        rethrown = e.what();
      }
    } else {
      try {
        throw std::logic_error("second");
      } catch (const std::exception&) {
      }
    }
  });
  EXPECT_EQ(rethrown, "first");
}

// An escaped exception comes back from run_fibers; the other fibers still ran.
TEST(Fibers, AnEscapedErrorIsRethrownAfterEveryFiberEnded) {
  std::atomic<int> turn{0};
  std::atomic<int> ended{0};
  EXPECT_THROW(mu::run_fibers(options(2, 10),
                              [&] {
                                if (turn++ == 3) throw mu::GeneralError("unit 3 broke");
                                mu::sleep_until(Clock::now() + 5ms);
                                ++ended;
                              }),
               mu::GeneralError);
  EXPECT_EQ(ended.load(), 9);
}

// No stack to be had: a clear error and no unit run at all.
TEST(Fibers, AStackThatCannotBeHadRunsNothing) {
  auto o = options(2, 4);
  o.stack_bytes = std::size_t{1} << 62;
  std::atomic<int> ran{0};
  try {
    mu::run_fibers(o, [&] { ++ran; });
    ADD_FAILURE() << "no error";
  } catch (const mu::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot map a fiber stack"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ran.load(), 0);
}

// Blocking work runs off the fiber's thread and hands back its result or its
// error; outside a fiber it runs in place.
TEST(Fibers, BlockingWorkRunsOffTheFibersThread) {
  std::thread::id fiber_thread;
  std::thread::id work_thread;
  int result = 0;
  std::string error;
  mu::run_fibers(options(1, 1), [&] {
    fiber_thread = std::this_thread::get_id();
    result = mu::run_blocking([&] {
      work_thread = std::this_thread::get_id();
      return 42;
    });
    try {
      mu::run_blocking([] { throw mu::ValueError("bad answer"); });
    } catch (const mu::ValueError& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(result, 42);
  EXPECT_NE(work_thread, fiber_thread);
  EXPECT_EQ(error, "bad answer");
  EXPECT_EQ(mu::run_blocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

  // Many fibers' blocking work shares the given number of threads.
  std::mutex mu;
  std::set<std::thread::id> workers;
  mu::run_fibers(options(1, 12), [&] {
    mu::run_blocking([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      workers.insert(std::this_thread::get_id());
    });
  });
  EXPECT_GE(workers.size(), 1u);
  EXPECT_LE(workers.size(), 2u);  // options(): two blocking threads
}

// The outage note belongs to the unit: a fiber that noted an unreachable
// service does not hand it to the next fiber on its thread.
TEST(Fibers, OutageNotesStayWithTheirFiber) {
  std::atomic<int> turn{0};
  mu::Unreachable first = mu::Unreachable::none;
  mu::Unreachable second = mu::Unreachable::database;
  mu::run_fibers(options(1, 2), [&] {
    if (turn++ == 0) {
      mu::note_unreachable(mu::Unreachable::mediator);
      mu::sleep_until(Clock::now() + 20ms);
      first = mu::take_unreachable();
    } else {
      second = mu::take_unreachable();
    }
  });
  EXPECT_EQ(first, mu::Unreachable::mediator);
  EXPECT_EQ(second, mu::Unreachable::none);
  EXPECT_EQ(mu::take_unreachable(), mu::Unreachable::none);
}

namespace {

// A wait whose deadline has passed: the fiber goes back to its loop, which
// runs the other ready fibers before it.
void yield_to_others() { mu::sleep_until(Clock::time_point{}); }

// Holds five values and where their copies are across a switch, and counts
// the values that came back changed: with nothing else live, the compiler
// keeps the six in the callee-saved registers (rbx, rbp, r12-r15 on x86-64).
[[gnu::noinline]] int changed_across_a_switch(const std::uint64_t* expect, std::uint64_t a, std::uint64_t b,
                                              std::uint64_t c, std::uint64_t d, std::uint64_t e) {
  yield_to_others();
  return (a != expect[0]) + (b != expect[1]) + (c != expect[2]) + (d != expect[3]) + (e != expect[4]);
}

}  // namespace

// A switch keeps each fiber's callee-saved registers and floating-point
// control words: fibers on one thread, each with its own rounding mode (x87
// and SSE), flush-to-zero and denormals-are-zero bits (MXCSR) and x87
// precision, and more values live across each wait than there are
// callee-saved registers, all checked after every one of many interleaved
// switches.
TEST(Fibers, ASwitchKeepsEachFibersRegistersAndFloatingPointControl) {
  struct Fp {
    int rounding;
    unsigned int mxcsr_bits;
    fpu_control_t precision;
  };
  const Fp modes[] = {
      {FE_TONEAREST, 0, _FPU_EXTENDED},
      {FE_UPWARD, _MM_FLUSH_ZERO_ON, _FPU_DOUBLE},
      {FE_DOWNWARD, _MM_DENORMALS_ZERO_ON, _FPU_SINGLE},
      {FE_TOWARDZERO, _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON, _FPU_EXTENDED},
  };
  constexpr int kFibers = 4;
  constexpr int kRounds = 2000;
  constexpr int kLive = 16;                   // more than the six callee-saved registers
  constexpr unsigned int kMxcsrFlags = 0x3F;  // exception flags: sticky, set by any arithmetic
  std::atomic<int> next{0};
  int last = -1;
  int handoffs = 0;
  int turns = 0;
  int wrong_rounding = 0, wrong_mxcsr = 0, wrong_x87 = 0, wrong_values = 0;
  mu::run_fibers(options(1, kFibers), [&] {
    const int id = next++;
    const Fp& mode = modes[id];
    std::fesetround(mode.rounding);
    _mm_setcsr(_mm_getcsr() | mode.mxcsr_bits);
    fpu_control_t cw;
    _FPU_GETCW(cw);
    cw = static_cast<fpu_control_t>((cw & ~_FPU_EXTENDED) | mode.precision);
    _FPU_SETCW(cw);
    const unsigned int mxcsr = _mm_getcsr() & ~kMxcsrFlags;

    // Values only known at run time, so the compiler keeps them (in
    // callee-saved registers and on the stack) rather than computing them
    // again after the wait; they change every round.
    volatile std::uint64_t source[kLive];
    std::uint64_t expect[kLive];
    for (int k = 0; k < kLive; ++k) {
      expect[k] = (static_cast<std::uint64_t>(id) + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(k) << 40);
      source[k] = expect[k];
    }
    std::uint64_t v0 = source[0], v1 = source[1], v2 = source[2], v3 = source[3], v4 = source[4], v5 = source[5],
                  v6 = source[6], v7 = source[7], v8 = source[8], v9 = source[9], v10 = source[10], v11 = source[11],
                  v12 = source[12], v13 = source[13], v14 = source[14], v15 = source[15];
    for (int round = 0; round < kRounds; ++round) {
      wrong_values += changed_across_a_switch(expect, v0, v1, v2, v3, v4);
      ++turns;
      if (last != id) ++handoffs;
      last = id;
      fpu_control_t now;
      _FPU_GETCW(now);
      wrong_rounding += std::fegetround() != mode.rounding;
      wrong_mxcsr += (_mm_getcsr() & ~kMxcsrFlags) != mxcsr;
      wrong_x87 += now != cw;
      wrong_values += (v0 != expect[0]) + (v1 != expect[1]) + (v2 != expect[2]) + (v3 != expect[3]) +
                      (v4 != expect[4]) + (v5 != expect[5]) + (v6 != expect[6]) + (v7 != expect[7]) +
                      (v8 != expect[8]) + (v9 != expect[9]) + (v10 != expect[10]) + (v11 != expect[11]) +
                      (v12 != expect[12]) + (v13 != expect[13]) + (v14 != expect[14]) + (v15 != expect[15]);
      // Each value its own step: alike steps would be vectorised, and the
      // values would wait in memory (no SSE register is callee-saved).
      const auto step = static_cast<std::uint64_t>(round) | 1;
      v0 += step, v1 ^= step, v2 -= step, v3 *= step, v4 += step << 1, v5 ^= step << 2, v6 -= step << 3;
      v7 += step << 4, v8 ^= step << 5, v9 -= step << 6, v10 += step << 7, v11 ^= step << 8, v12 -= step << 9;
      v13 += step << 10, v14 ^= step << 11, v15 -= step << 12;
      expect[0] += step, expect[1] ^= step, expect[2] -= step, expect[3] *= step, expect[4] += step << 1;
      expect[5] ^= step << 2, expect[6] -= step << 3, expect[7] += step << 4, expect[8] ^= step << 5;
      expect[9] -= step << 6, expect[10] += step << 7, expect[11] ^= step << 8, expect[12] -= step << 9;
      expect[13] += step << 10, expect[14] ^= step << 11, expect[15] -= step << 12;
    }
  });
  EXPECT_EQ(wrong_rounding, 0);
  EXPECT_EQ(wrong_mxcsr, 0);
  EXPECT_EQ(wrong_x87, 0);
  EXPECT_EQ(wrong_values, 0);
  EXPECT_EQ(turns, kRounds * kFibers);
  EXPECT_GT(handoffs, kRounds * kFibers / 2);  // the fibers took turns, not one after another
}

// Each fiber's stack ends in a guard page: an overflow faults there instead
// of writing over the memory below it.
TEST(Fibers, EachFiberStackEndsInAGuardPage) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::mutex mu;
  std::vector<std::string> missing;
  mu::run_fibers(options(1, 3), [&] {
    // The frame itself, not a local: ASan may keep locals elsewhere.
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::uintptr_t prev_from = 0, prev_to = 0;
    std::string prev_perms;
    bool found = false;
    while (std::getline(maps, line)) {
      unsigned long from = 0, to = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
      if (from <= here && here < to) {
        found = prev_to == from && prev_to - prev_from >= page && prev_perms == "---p";
        break;
      }
      prev_from = from;
      prev_to = to;
      prev_perms = perms;
    }
    if (!found) {
      std::lock_guard lock(mu);
      missing.push_back(line);
    }
  });
  EXPECT_TRUE(missing.empty()) << "no guard page below the stack of: " << missing.front();
}
