/*
 * Runs queued jobs on a fixed set of threads that share one mutex. submit appends a job and wakes
 * one worker; workers pop jobs in order and count themselves in running_; stopping lets them drain
 * the queue before they exit. ProgressReporter separately counts finished units under its own
 * mutex.
 */
#include "engine/worker_pool.hpp"

#include <string>
#include <system_error>

#include "util/errors.hpp"

namespace meterops::util {

WorkerPool::WorkerPool(std::size_t workers, const ThreadStarter& start) {
  threads_.reserve(workers);  // so adding a started thread never throws
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      std::function<void()> loop = [this] { worker_loop(); };
      threads_.push_back(start ? start(std::move(loop)) : std::thread(std::move(loop)));
    } catch (const std::system_error& e) {
      // A constructor that throws never runs its destructor, so the threads already started are
      // stopped and joined here. If the third of four fails, the message reads "cannot start
      // worker thread 3 of 4: ...".
      stop_and_join();
      throw GeneralError("cannot start worker thread " + std::to_string(i + 1) + " of " + std::to_string(workers) +
                         ": " + e.what());
    }
  }
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue can only be empty here when stopping, so jobs queued before the stop still run.
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    job();  // packaged_task keeps any exception in the future
    {
      std::lock_guard lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }
}

ProgressReporter::ProgressReporter(Logger log, std::size_t total, std::chrono::milliseconds interval)
    : log_(std::move(log)), total_(total), interval_(interval), last_(std::chrono::steady_clock::now()) {}

void ProgressReporter::unit_done() {
  std::lock_guard lock(mu_);
  ++done_;
  auto now = std::chrono::steady_clock::now();
  // The first log comes only once a full interval has passed since construction.
  if (now - last_ >= interval_) {
    last_ = now;
    log_.info("Progress", {{"done", done_}, {"total", total_}});
  }
}

}  // namespace meterops::util
