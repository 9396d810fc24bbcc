// A fixed pool of worker threads (the fleet jobs' run loop, jobs/job_frame,
// runs its units on one when they are not fibers): at most N tasks run at
// once, in submission order, and the pool's end waits for every one. A task's
// result or escaped exception comes back through its future.
//
//   util::WorkerPool pool(4);
//   auto answer = pool.submit([] { return 42; });
//   answer.get();
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/logging.hpp"

namespace meterops::util {

class WorkerPool {
 public:
  // Starts a thread running its argument; throws std::system_error when the
  // system refuses (the default is std::thread; tests inject refusals).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Starts `workers` threads. When one cannot be started, the ones already
  // running are stopped and joined, then GeneralError says which failed: a
  // refused thread never aborts the process.
  explicit WorkerPool(std::size_t workers, const ThreadStarter& start = {});
  ~WorkerPool();  // waits for every submitted unit
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut;
  }

  // Blocks until the queue is empty and no unit is running.
  void wait_idle();

 private:
  void worker_loop();
  void stop_and_join();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Logs "Progress" with `done` and `total` at most every `interval`, and once
// at the end; what an operator watching a long run sees.
class ProgressReporter {
 public:
  ProgressReporter(Logger log, std::size_t total, std::chrono::milliseconds interval = std::chrono::seconds(5));
  void unit_done();

 private:
  Logger log_;
  std::size_t total_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::size_t done_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace meterops::util
