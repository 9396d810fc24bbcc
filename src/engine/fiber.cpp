#include "engine/fiber.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>

#include "util/errors.hpp"

// The switch between a fiber and its thread's loop is Boost.Context's
// (fcontext): the callee-saved registers, the floating-point control words
// and the stack pointer, no system call (glibc's swapcontext also sets the
// signal mask). Debian's build tells the sanitizers nothing of its switches,
// so the scheduler does, around each one.
#if defined(__SANITIZE_ADDRESS__)
#define METEROPS_FIBER_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define METEROPS_FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace meterops::util {

namespace {

// The C++ runtime's per-thread exception state: the caught exceptions and
// the count of uncaught ones. A fiber suspended inside a catch block must
// not see another fiber's, so each fiber keeps its own across switches.
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

EhGlobals& thread_eh() { return *reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

struct Stack {
  void* base = nullptr;  // the guard page
  std::size_t bytes = 0;
  std::size_t guard = 0;

  char* bottom() const { return static_cast<char*>(base) + guard; }
  std::size_t usable() const { return bytes - guard; }
};

Stack map_stack(std::size_t usable) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  usable = (usable + page - 1) / page * page;
  std::size_t bytes = usable + page;
  void* p =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map a fiber stack");
  // A fiber that overflows its stack faults on the guard page instead of
  // writing over its neighbour's.
  if (mprotect(p, page, PROT_NONE) != 0) {
    int e = errno;
    munmap(p, bytes);
    throw std::system_error(e, std::generic_category(), "cannot protect a fiber stack's guard page");
  }
  return {p, bytes, page};
}

// Boost.Context's stack allocator over a Fiber's own stack: the Fiber maps
// it (with its guard page) and unmaps it, so nothing is allocated here.
struct StackRef {
  const Stack* stack;
  boost::context::stack_context allocate() const {
    boost::context::stack_context c;
    c.size = stack->usable();
    c.sp = stack->bottom() + stack->usable();  // the top: stacks grow down
    return c;
  }
  void deallocate(boost::context::stack_context&) const noexcept {}
};

}  // namespace

struct FiberScheduler;

struct Fiber {
  Stack stack;
  // The suspended fiber, to resume: empty while it runs, before its first
  // run and once it has ended (every fiber ends before the loop returns, so
  // it is never destroyed suspended, which would unwind its stack).
  boost::context::fiber context;
  bool started = false;
  FiberScheduler* scheduler = nullptr;
  const std::function<void()>* body = nullptr;
  bool done = false;
  int note = 0;
  // The current wait's number: a timer or descriptor event of an older wait
  // is stale.
  std::uint64_t wait_seq = 0;
  enum class Waiting { none, io, sleep, event } waiting = Waiting::none;
  Event* timed_event = nullptr;  // Waiting::event
  bool woken = false;            // a descriptor wait ended by its event, not its deadline
  EhGlobals eh;
#ifdef METEROPS_FIBER_ASAN
  void* fake_stack = nullptr;
#endif
#ifdef METEROPS_FIBER_TSAN
  void* tsan = nullptr;
#endif

  ~Fiber() {
    if (stack.base) munmap(stack.base, stack.bytes);
#ifdef METEROPS_FIBER_TSAN
    if (tsan) __tsan_destroy_fiber(tsan);
#endif
  }
};

namespace {
thread_local FiberScheduler* tl_scheduler = nullptr;
}

// Threads for run_blocking's work, started as the work comes (a run on the
// direct database backend never needs one), at most `limit`.
struct BlockingPool {
  struct Job {
    const std::function<void()>* work;
    Event* done;
  };

  explicit BlockingPool(std::size_t n) : limit(n) {}
  ~BlockingPool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

  // GeneralError when no thread can be started to run the job.
  void post(Job job) {
    {
      std::lock_guard lock(mu);
      queue.push_back(job);
      if (idle == 0 && threads.size() < limit) {
        try {
          threads.emplace_back([this] { loop(); });
        } catch (const std::system_error& e) {
          if (threads.empty()) {
            queue.pop_back();
            throw GeneralError(std::string("cannot start a blocking thread: ") + e.what());
          }
        }
      }
    }
    cv.notify_one();
  }

  void loop() {
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mu);
        ++idle;
        cv.wait(lock, [this] { return stopping || !queue.empty(); });
        --idle;
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      (*job.work)();  // run_blocking's wrapper catches everything
      job.done->set();
    }
  }

  const std::size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// One per thread of run_fibers: runs its fibers until all have ended, and
// waits (epoll) for their descriptors, their deadlines and wakes from other
// threads.
struct FiberScheduler {
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point at;
    Fiber* fiber;
    std::uint64_t seq;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  BlockingPool* blocking = nullptr;
  // The loop, to go back to: held by the running fiber.
  boost::context::fiber main_context;
  Fiber* current = nullptr;
  Event* pending = nullptr;  // the Event the fiber that just yielded waits on
  std::deque<Fiber*> local;  // ready, queued by this thread
  // A min-heap (std::greater) of wait deadlines. A wait that ends otherwise
  // leaves its timer behind, stale; see add_timer.
  std::vector<Timer> timers;
  std::size_t compact_at = kMinCompact;
  static constexpr std::size_t kMinCompact = 1024;
  std::size_t io_waiting = 0;
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd: other threads' wakes
  std::mutex mu;
  std::deque<Fiber*> remote;  // ready, queued by other threads
  bool sleeping = false;
  // Gathering: see FiberRunOptions::gather.
  Clock::duration gather{0};
  Clock::time_point last_busy{};
#ifdef METEROPS_FIBER_ASAN
  void* main_fake_stack = nullptr;
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;
#endif
#ifdef METEROPS_FIBER_TSAN
  void* main_tsan = nullptr;
#endif

  FiberScheduler() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      int e = errno;
      close(epoll_fd);
      throw std::system_error(e, std::generic_category(), "eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      int e = errno;
      close(wake_fd);
      close(epoll_fd);
      throw std::system_error(e, std::generic_category(), "epoll_ctl");
    }
  }
  ~FiberScheduler() {
    close(wake_fd);
    close(epoll_fd);
  }
  FiberScheduler(const FiberScheduler&) = delete;
  FiberScheduler& operator=(const FiberScheduler&) = delete;

  void make_ready(Fiber* f) {
    if (tl_scheduler == this) {
      local.push_back(f);
      return;
    }
    bool wake;
    {
      std::lock_guard lock(mu);
      remote.push_back(f);
      wake = sleeping;
      sleeping = false;  // one wake is enough
    }
    if (wake) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }
  }

  void take_remote() {
    std::lock_guard lock(mu);
    while (!remote.empty()) {
      local.push_back(remote.front());
      remote.pop_front();
    }
  }

  // Ends the waits whose deadline has passed.
  void expire_timers() {
    if (timers.empty()) return;
    auto now = Clock::now();
    while (!timers.empty() && timers.front().at <= now) {
      Timer t = pop_timer();
      Fiber* f = t.fiber;
      if (stale(t)) continue;  // that wait ended otherwise
      switch (f->waiting) {
        case Fiber::Waiting::io:
          --io_waiting;
          break;
        case Fiber::Waiting::event: {
          std::uintptr_t mine = reinterpret_cast<std::uintptr_t>(f);
          // A set() that came first enqueues the fiber itself.
          if (!f->timed_event->state_.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) continue;
          break;
        }
        case Fiber::Waiting::sleep:
        case Fiber::Waiting::none:
          break;
      }
      f->waiting = Fiber::Waiting::none;
      f->woken = false;
      ++f->wait_seq;
      local.push_back(f);
    }
  }

  // Waits for descriptors, deadlines or other threads' wakes; `block`
  // false only looks.
  void poll_events(bool block) {
    int timeout = 0;
    if (block && sleep_out_window()) block = false;
    if (block) {
      timeout = -1;
      if (auto at = next_deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
      std::lock_guard lock(mu);
      if (!remote.empty()) {
        timeout = 0;
      } else {
        sleeping = timeout != 0;
      }
    }
    epoll_event events[256];
    int n = epoll_wait(epoll_fd, events, 256, timeout);
    if (block) {
      std::lock_guard lock(mu);
      sleeping = false;
    }
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Fiber*>(events[i].data.ptr);
      if (!f) {
        std::uint64_t count;
        [[maybe_unused]] auto r = read(wake_fd, &count, sizeof count);
        continue;
      }
      if (f->waiting != Fiber::Waiting::io) continue;  // ended by its deadline in this round
      f->waiting = Fiber::Waiting::none;
      f->woken = true;
      ++f->wait_seq;
      --io_waiting;
      local.push_back(f);
    }
    std::size_t before = local.size();
    take_remote();
    expire_timers();
    if (gather.count() > 0 && (n > 0 || local.size() > before)) last_busy = Clock::now();
  }

  // Under load, what comes within a window after the last busy wake waits
  // for the window's end (or the next deadline): one look then takes it
  // all. True when the window was slept out, so the caller only looks.
  bool sleep_out_window() {
    if (gather.count() == 0) return false;
    auto until = last_busy + gather;
    if (Clock::now() >= until) return false;
    if (auto at = next_deadline()) until = std::min(until, *at);
    {
      std::lock_guard lock(mu);
      if (!remote.empty()) return true;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return true;
  }

  // The earliest deadline still waited for; stale ones at the top are
  // dropped, so they never wake the loop.
  std::optional<Clock::time_point> next_deadline() {
    while (!timers.empty() && stale(timers.front())) pop_timer();
    if (timers.empty()) return std::nullopt;
    return timers.front().at;
  }

  // Runs `fibers` to their end.
  void run(std::vector<std::unique_ptr<Fiber>>& fibers) {
    tl_scheduler = this;
#ifdef METEROPS_FIBER_TSAN
    main_tsan = __tsan_get_current_fiber();
#endif
    std::size_t alive = fibers.size();
    for (auto& f : fibers) local.push_back(f.get());
    while (alive > 0) {
      if (local.empty()) {
        poll_events(true);
        continue;
      }
      // A round of the fibers ready now, then a look at what else is ready.
      for (std::size_t round = local.size(); round > 0 && !local.empty(); --round) {
        Fiber* f = local.front();
        local.pop_front();
        resume(f);
        if (f->done) {
          --alive;
        } else if (Event* e = pending) {
          pending = nullptr;
          std::uintptr_t expected = 0;
          // Published only now that the fiber is off its stack: a set() that
          // came first leaves 1 and the fiber runs on at once.
          if (!e->state_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(f),
                                                 std::memory_order_acq_rel)) {
            local.push_back(f);
          }
        }
      }
      if (io_waiting > 0) {
        poll_events(false);
      } else {
        take_remote();
        expire_timers();
      }
    }
    tl_scheduler = nullptr;
  }

  // Most waits end before their deadline (an answer within a 30 s
  // time-out), so stale timers would pile up by thousands a second: once
  // they are half the heap it is rebuilt from the live ones, at most one a
  // fiber, which keeps the heap's size and the cost per wait bounded.
  void add_timer(Fiber* f, Clock::time_point at) {
    timers.push_back({at, f, f->wait_seq});
    std::push_heap(timers.begin(), timers.end(), std::greater<>{});
    if (timers.size() < compact_at) return;
    std::erase_if(timers, [](const Timer& t) { return stale(t); });
    std::make_heap(timers.begin(), timers.end(), std::greater<>{});
    compact_at = std::max(kMinCompact, 2 * timers.size());
  }

  Timer pop_timer() {
    std::pop_heap(timers.begin(), timers.end(), std::greater<>{});
    Timer t = timers.back();
    timers.pop_back();
    return t;
  }

  // Fibers outlive the loop's run, so a stale timer's fiber is still there.
  static bool stale(const Timer& t) { return t.fiber->wait_seq != t.seq; }

  void resume(Fiber* f) {
    current = f;
    EhGlobals& eh = thread_eh();
    EhGlobals mine = eh;
    eh = f->eh;
#ifdef METEROPS_FIBER_ASAN
    __sanitizer_start_switch_fiber(&main_fake_stack, f->stack.bottom(), f->stack.usable());
#endif
#ifdef METEROPS_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsan, 0);
#endif
    if (!f->started) {
      // Making it steps onto the new stack and back, so it is made here,
      // inside the switch the sanitizers were just told of.
      f->started = true;
      f->context =
          boost::context::fiber(std::allocator_arg, StackRef{&f->stack},
                                [this, f](boost::context::fiber&& loop) { return fiber_main(f, std::move(loop)); });
    }
    f->context = std::move(f->context).resume();
#ifdef METEROPS_FIBER_ASAN
    __sanitizer_finish_switch_fiber(main_fake_stack, nullptr, nullptr);
#endif
#ifdef METEROPS_FIBER_TSAN
    // An ended fiber left through Boost.Context's frames, after the last
    // line of ours: the loop takes its own TSan fiber back here.
    if (f->done) __tsan_switch_to_fiber(main_tsan, 0);
#endif
    f->eh = eh;
    eh = mine;
    current = nullptr;
  }

  // From the running fiber: back to the scheduler's loop.
  void yield() {
    Fiber* f = current;
#ifdef METEROPS_FIBER_ASAN
    __sanitizer_start_switch_fiber(&f->fake_stack, main_bottom, main_size);
#endif
#ifdef METEROPS_FIBER_TSAN
    __tsan_switch_to_fiber(main_tsan, 0);
#endif
    main_context = std::move(main_context).resume();
    arrived(f);
  }

  // First thing on the fiber's stack after every switch to it.
  void arrived([[maybe_unused]] Fiber* f) {
#ifdef METEROPS_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->fake_stack, &main_bottom, &main_size);
#endif
  }

  // The fiber's own code: its body, then the loop handed back to
  // Boost.Context, which leaves the stack for good.
  boost::context::fiber fiber_main(Fiber* f, boost::context::fiber&& loop) {
    main_context = std::move(loop);
    arrived(f);
    (*f->body)();  // the body wrapper catches everything
    f->done = true;
#ifdef METEROPS_FIBER_ASAN
    // Its fake stack goes with it. The frames still to return on this stack
    // (this one, Boost.Context's) were entered before arrived(), inside the
    // first switch, so none of them is in it.
    __sanitizer_start_switch_fiber(nullptr, main_bottom, main_size);
#endif
    return std::move(main_context);
  }
};

bool in_fiber() { return tl_scheduler != nullptr && tl_scheduler->current != nullptr; }

int* fiber_note_slot() { return in_fiber() ? &tl_scheduler->current->note : nullptr; }

#ifdef METEROPS_FIBER_TSAN
namespace {
std::mutex& handoff_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace
HandoffSection::HandoffSection() { handoff_mutex().lock(); }
HandoffSection::~HandoffSection() { handoff_mutex().unlock(); }
#else
HandoffSection::HandoffSection() = default;
HandoffSection::~HandoffSection() = default;
#endif

// A fiber may see the Event set while set() still holds its mutex; the Event
// must not end before set() lets go of it.
void Event::left_by_setter() { std::lock_guard lock(mu_); }

void Event::wait() {
  if (in_fiber()) {
    if (state_.load(std::memory_order_acquire) != 1) {
      FiberScheduler* s = tl_scheduler;
      s->pending = this;
      s->yield();  // resumed only once set
    }
    left_by_setter();
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == 1; });
}

bool Event::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (in_fiber()) {
    if (state_.load(std::memory_order_acquire) == 1) {
      left_by_setter();
      return true;
    }
    FiberScheduler* s = tl_scheduler;
    Fiber* f = s->current;
    f->waiting = Fiber::Waiting::event;
    f->timed_event = this;
    s->add_timer(f, deadline);
    s->pending = this;
    s->yield();
    // Resumed by set() or by the deadline; only this thread touches the
    // fiber's wait fields, so the timer of a wait that set() ended goes stale here.
    f->waiting = Fiber::Waiting::none;
    f->timed_event = nullptr;
    ++f->wait_seq;
    left_by_setter();
    return state_.load(std::memory_order_acquire) == 1;
  }
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return state_.load(std::memory_order_acquire) == 1; });
}

void Event::set() {
  std::uintptr_t old;
  {
    std::lock_guard lock(mu_);
    old = state_.exchange(1, std::memory_order_acq_rel);
    if (old == 0) cv_.notify_all();
  }
  // A waiting fiber: the Event may end as soon as it runs, so it is not
  // touched after this.
  if (old > 1) {
    auto* f = reinterpret_cast<Fiber*>(old);
    f->scheduler->make_ready(f);
  }
}

bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return true;
  if (in_fiber()) {
    FiberScheduler* s = tl_scheduler;
    Fiber* f = s->current;
    epoll_event ev{};
    ev.events = EPOLLONESHOT | ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
    ev.data.ptr = f;
    // A descriptor stays registered between waits, disarmed by its one
    // shot, so a wait is one system call: re-arming it (added first when
    // this loop has not seen it, or it was closed since, which removes it).
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ||
        (errno == ENOENT && epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0)) {
      f->waiting = Fiber::Waiting::io;
      ++s->io_waiting;
      s->add_timer(f, deadline);
      s->yield();
      // Ended by the deadline: still armed, and its late event must not
      // reach this fiber's next wait.
      if (!f->woken) epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return f->woken;
    }
    // Not a descriptor epoll takes: wait below, holding the thread.
  }
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
  if (!in_fiber()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  FiberScheduler* s = tl_scheduler;
  Fiber* f = s->current;
  f->waiting = Fiber::Waiting::sleep;
  s->add_timer(f, deadline);
  s->yield();
}

struct WaitQueue::Waiter {
  Event event;
};

void WaitQueue::wait(std::unique_lock<std::mutex>& lock) {
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  lock.unlock();
  w->event.wait();
  lock.lock();
}

bool WaitQueue::wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  lock.unlock();
  bool woken = w->event.wait_until(deadline);
  lock.lock();
  if (woken) return true;
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return true;  // woken just as the deadline passed
  waiters_.erase(it);
  return false;
}

void WaitQueue::wake_one() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->event.set();
}

void WaitQueue::wake_all() {
  while (!waiters_.empty()) wake_one();
}

namespace detail {

void run_on_blocking_thread(const std::function<void()>& work) {
  FiberScheduler* s = tl_scheduler;
  Event done;
  s->blocking->post({&work, &done});
  done.wait();
}

}  // namespace detail

std::chrono::microseconds gather_window(const FiberRunOptions& options) {
  std::size_t fibers = std::max<std::size_t>(options.fibers, 1);
  std::size_t threads = std::clamp<std::size_t>(options.threads, 1, fibers);
  const bool gathering = options.gather.count() > 0 && (fibers + threads - 1) / threads >= options.gather_from;
  return gathering ? options.gather : std::chrono::microseconds(0);
}

void run_fibers(const FiberRunOptions& options, const std::function<void()>& body) {
  std::size_t fibers = std::max<std::size_t>(options.fibers, 1);
  std::size_t threads = std::clamp<std::size_t>(options.threads, 1, fibers);
  const bool gathering = gather_window(options).count() > 0;
  std::mutex error_mu;
  std::exception_ptr error;
  auto keep_first = [&](std::exception_ptr e) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(e);
  };
  const std::function<void()> guarded = [&] {
    try {
      body();
    } catch (...) {
      keep_first(std::current_exception());
    }
  };

  std::optional<BlockingPool> blocking;
  blocking.emplace(std::max<std::size_t>(options.blocking_threads, 1));

  // Every thread makes its fibers, then waits until all threads have: a
  // failure anywhere runs no unit at all.
  std::mutex start_mu;
  std::condition_variable start_cv;
  std::size_t ready = 0;
  bool go = false;
  bool abort = false;
  std::string failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(start_mu);
    if (!abort) failure = std::move(what);
    abort = true;
    start_cv.notify_all();
  };

  auto thread_main = [&](std::size_t t) {
    std::optional<FiberScheduler> made;
    try {
      made.emplace();
    } catch (const std::exception& e) {
      fail("cannot start the event loop of fiber thread " + std::to_string(t + 1) + ": " + e.what());
      return;
    }
    FiberScheduler& scheduler = *made;
    scheduler.blocking = &*blocking;
    if (gathering) scheduler.gather = options.gather;
    std::vector<std::unique_ptr<Fiber>> mine;
    try {
      for (std::size_t k = t; k < fibers; k += threads) {
        auto f = std::make_unique<Fiber>();
        f->stack = map_stack(options.stack_bytes);
        f->scheduler = &scheduler;
        f->body = &guarded;
#ifdef METEROPS_FIBER_TSAN
        f->tsan = __tsan_create_fiber(0);
#endif
        mine.push_back(std::move(f));
      }
    } catch (const std::exception& e) {
      fail(std::string("cannot make fiber ") + std::to_string(mine.size() + 1) + " of thread " + std::to_string(t + 1) +
           ": " + e.what());
      return;
    }
    {
      std::unique_lock lock(start_mu);
      ++ready;
      start_cv.notify_all();
      start_cv.wait(lock, [&] { return go || abort; });
      if (abort) return;
    }
    scheduler.run(mine);
  };

  std::vector<std::thread> started;
  started.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      started.emplace_back(thread_main, t);
    } catch (const std::system_error& e) {
      fail("cannot start fiber thread " + std::to_string(t + 1) + " of " + std::to_string(threads) + ": " + e.what());
      break;
    }
  }
  {
    std::unique_lock lock(start_mu);
    start_cv.wait(lock, [&] { return abort || ready == threads; });
    if (!abort) go = true;
    start_cv.notify_all();
  }
  for (auto& t : started) t.join();
  if (abort) throw GeneralError(failure);
  if (error) std::rethrow_exception(error);
}

}  // namespace meterops::util
