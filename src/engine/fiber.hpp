// Fibers for the fleet run: thousands of units in flight on a few threads,
// each unit keeping its plain sequential code. A unit blocks only at three
// places (a mediator call, a database request, a wait for the mediator's
// connection); there it waits on an Event, which suspends the fiber instead
// of the thread. Outside a fiber the same Event blocks the calling thread, so
// every client works unchanged in the thread-pool jobs.
//
// Fibers stay on the thread that started them: thread-locals and the
// exception state are never seen from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace meterops::util {

struct Fiber;

// True inside a fiber started by run_fibers.
bool in_fiber();

// The running fiber's own word for the outage note (util/outage); none
// outside a fiber.
int* fiber_note_slot();

// A one-shot signal: wait() returns once set() was called (before or after).
// set() may come from any thread; the Event must outlive the set() call's
// start, which the waiter guarantees by waiting.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void wait();
  // As wait, but gives up at `deadline`: false then (and a later set() is
  // still allowed; nobody is woken by it).
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void set();

 private:
  friend struct FiberScheduler;
  void left_by_setter();
  // 0: not set, nobody waiting; 1: set; otherwise the waiting Fiber*.
  std::atomic<std::uintptr_t> state_{0};
  // A thread (not a fiber) waiting.
  std::mutex mu_;
  std::condition_variable cv_;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes (false then). A fiber waits on its thread's event loop; a thread
// calls poll(). An error on the descriptor counts as ready: the next read or
// write says what is wrong.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sleeps until `deadline`: a fiber lets its thread run others meanwhile.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// A queue of waiters for something a holder gives back (a connection, a
// turn): fibers and threads wait alike.
//   lock; while (!available) { waiters.wait(lock); }   // unlocks while waiting
//   release: lock; give back; waiters.wake_one(lock);
class WaitQueue {
 public:
  // Waits for a wake_one (or a wake_all); `lock` is released meanwhile and
  // held again on return. Callers re-check their condition.
  void wait(std::unique_lock<std::mutex>& lock);
  // As wait, but gives up at `deadline`: false then.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  // Called with the waiters' mutex held.
  void wake_one();
  void wake_all();

 private:
  struct Waiter;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// For memory handed to a library that does not show its own synchronisation
// to ThreadSanitizer (gRPC): what a thread did inside a HandoffSection is
// seen by every thread that enters one later. Hand a call over inside one;
// take its completion after entering (and leaving) one. A process-wide mutex
// in ThreadSanitizer builds; nothing in other builds.
class HandoffSection {
 public:
  HandoffSection();
  ~HandoffSection();
  HandoffSection(const HandoffSection&) = delete;
  HandoffSection& operator=(const HandoffSection&) = delete;
};

struct FiberRunOptions {
  std::size_t threads = 1;               // threads running the fibers
  std::size_t fibers = 1;                // fibers in all, spread over the threads
  std::size_t stack_bytes = 512 * 1024;  // each fiber's stack (touched pages only are resident)
  std::size_t blocking_threads = 8;      // threads for run_blocking's work
  // With at least `gather_from` fibers on a thread, its loop wakes at most
  // once per `gather` while work keeps coming (0: at once for each event):
  // what comes within the window after a busy wake waits for its end, so
  // one wake takes many answers. A deadline inside the window still ends
  // its wait on time. Under a load of thousands of waits, wakes of the
  // thread cost more than the latency of a few milliseconds.
  std::chrono::microseconds gather{0};
  std::size_t gather_from = 256;
};

// The window a run with `options` gathers at: `gather` when its threads
// carry at least `gather_from` fibers each, zero otherwise. A thread that
// hands work to the run's fibers (the run's gRPC completions) batches its
// own the same way when given it.
std::chrono::microseconds gather_window(const FiberRunOptions& options);

// Runs `body` once in each of `fibers` fibers and returns when every one has
// ended. An exception that escapes a body is re-thrown here (the first one);
// the other fibers still run to their end. GeneralError when a thread or a
// stack cannot be had.
void run_fibers(const FiberRunOptions& options, const std::function<void()>& body);

namespace detail {
// Runs `work` on one of run_fibers' blocking threads and waits for it.
void run_on_blocking_thread(const std::function<void()>& work);
}  // namespace detail

// Work that blocks its thread (a database request through a library that
// waits on its socket): inside a fiber it runs on one of the blocking
// threads while the fiber waits, so the fiber's thread runs other fibers;
// outside a fiber it simply runs. Exceptions reach the caller as thrown.
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (!in_fiber()) return std::forward<F>(f)();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    detail::run_on_blocking_thread([&] {
      try {
        std::forward<F>(f)();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    detail::run_on_blocking_thread([&] {
      try {
        out.emplace(std::forward<F>(f)());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace meterops::util
