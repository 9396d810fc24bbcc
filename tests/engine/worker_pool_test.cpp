// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "engine/worker_pool.hpp"

#include "util/errors.hpp"
#include "util/program.hpp"

#include <atomic>
#include <fstream>
#include <system_error>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

using namespace meterops::util;

namespace {
int thread_count() { return meterops::testing::threads_of(); }

// The count before a test's threads, taken after one thread has come and
// gone: a runtime's own helper (ThreadSanitizer's, say) starts with the
// first thread and must not be counted as the pool's.
int baseline_threads() {
  std::thread([] {}).join();
  return thread_count();
}
}  // namespace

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
