#include "jobs/run_stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "util/logging.hpp"
#include "util/settings.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.run_stop")

// Only lock-free atomics and write() are touched in the handler.
std::atomic<int> signals_seen{0};
std::atomic<int> first_signal{0};
std::atomic<bool> outage_stop{false};
std::atomic<std::size_t> in_progress{0};
std::atomic<std::size_t> in_progress_at_stop{0};
int wake_pipe[2] = {-1, -1};

std::mutex on_first_mu;
std::function<void(int)> on_first_stop;

// The "Stop requested" line is written once per stop, by whichever comes
// first: the watcher thread, or the run's ending (which must not write its
// summary before it).
std::mutex stop_line_mu;
bool stop_line_written = false;

int status_of(int signal_number) { return 128 + signal_number; }

void on_signal(int signal_number) {
  if (signals_seen.fetch_add(1) >= 1) _exit(status_of(signal_number));
  in_progress_at_stop.store(in_progress.load());
  first_signal.store(signal_number);
  char byte = static_cast<char>(signal_number);
  int saved = errno;
  if (wake_pipe[1] >= 0) (void)!::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

void write_stop_line() {
  std::lock_guard lock(stop_line_mu);
  int signal_number = first_signal.load();
  if (stop_line_written || signal_number == 0) return;
  stop_line_written = true;
  logger().warning("Stop requested; finishing " + std::to_string(in_progress_at_stop.load()) + " units in progress",
                   {{"signal", signal_number == SIGINT ? "SIGINT" : "SIGTERM"}});
}

void announce(int signal_number) {
  write_stop_line();
  std::function<void(int)> then;
  {
    std::lock_guard lock(on_first_mu);
    then = on_first_stop;
  }
  if (then) then(status_of(signal_number));
}

void watch() {
  for (;;) {
    char byte = 0;
    ssize_t n = ::read(wake_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    announce(static_cast<unsigned char>(byte));
  }
}

}  // namespace

void install_stop_handling(std::function<void(int)> on_first) {
  {
    std::lock_guard lock(on_first_mu);
    on_first_stop = std::move(on_first);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(wake_pipe, O_CLOEXEC) == 0) std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // A thread that blocked them (a stop watcher of an embedding program)
    // must not keep them from the handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
}

bool stop_requested() { return first_signal.load() != 0; }

bool run_stopping() { return stop_requested() || outage_stop.load(); }

void set_outage_stop(bool on) { outage_stop.store(on); }

int stop_status() {
  int s = first_signal.load();
  return s == 0 ? 0 : status_of(s);
}

void request_stop(int signal_number) {
  signals_seen.fetch_add(1);
  in_progress_at_stop.store(in_progress.load());
  first_signal.store(signal_number);
  announce(signal_number);
}

void announce_stop() { write_stop_line(); }

void reset_stop() {
  std::lock_guard lock(stop_line_mu);
  signals_seen.store(0);
  first_signal.store(0);
  stop_line_written = false;
}

void units_started(std::size_t n) { in_progress += n; }
void units_ended(std::size_t n) { in_progress -= n; }

std::size_t load_outage_limit() {
  static const std::size_t limit = static_cast<std::size_t>(util::env_int_in("OUTAGE_LIMIT", 20, 1, kMaxOutageLimit));
  return limit;
}

}  // namespace meterops::jobs
