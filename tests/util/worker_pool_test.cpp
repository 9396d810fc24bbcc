// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "util/worker_pool.hpp"

#include "util/errors.hpp"
#include "util/program.hpp"

#include <atomic>
#include <fstream>
#include <system_error>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace meterops::util;

TEST(WorkerPool, ResultsComeBackInItemOrderWithBoundedConcurrency) {
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  std::atomic<int> running{0}, peak{0};
  auto out = map_in_pool(4, items, [&](const int& i) {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    return i * 2;
  });
  ASSERT_EQ(out.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], i * 2);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
}

TEST(WorkerPool, EscapedErrorIsRethrownAfterEveryUnitRan) {
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  std::atomic<int> ran{0};
  EXPECT_THROW(map_in_pool(2, items,
                           [&](const int& i) {
                             ++ran;
                             if (i == 1 || i == 4) throw std::runtime_error("unit " + std::to_string(i));
                             return true;
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 6);
}

namespace {
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The count before a test's threads, taken after one thread has come and
// gone: a runtime's own helper (ThreadSanitizer's, say) starts with the
// first thread and must not be counted as the pool's.
int baseline_threads() {
  std::thread([] {}).join();
  return thread_count();
}
}  // namespace

TEST(WorkerPool, StartsNoMoreThreadsThanItems) {
  int before = baseline_threads();
  std::vector<int> items{1, 2, 3};
  // Each item waits (bounded) until all three run at once, counts, then
  // waits until all have counted: a worker leaves once its item is done.
  std::atomic<int> running{0}, counted{0};
  auto wait_for_all = [](const std::atomic<int>& n) {
    for (int i = 0; i < 400 && n < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto during = map_in_pool(30, items, [&](const int&) {
    ++running;
    wait_for_all(running);
    int n = thread_count();
    ++counted;
    wait_for_all(counted);
    return n;
  });
  for (int n : during) EXPECT_EQ(n, before + 3);
  EXPECT_TRUE(map_in_pool(30, std::vector<int>{}, [](const int&) { return 1; }).empty());
}

TEST(WorkerPool, RefusedThreadStartJoinsTheStartedOnesAndReportsIt) {
  int started = 0;
  WorkerPool::ThreadStarter refuse_third = [&](std::function<void()> loop) {
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(loop));
  };
  int before = baseline_threads();
  try {
    WorkerPool pool(5, refuse_third);
    FAIL() << "the pool started without its third thread";
  } catch (const GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start worker thread 3 of 5"), std::string::npos) << e.what();
  }
  EXPECT_EQ(thread_count(), before);  // the two started workers were joined, not abandoned
  // Through the program wrapper: one error line and status 1, no abort.
  EXPECT_EQ(run_program("pool",
                        [&] {
                          started = 0;
                          WorkerPool pool(5, refuse_third);
                          return 0;
                        }),
            1);
}
