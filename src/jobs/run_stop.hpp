// How a fleet program stops when asked to (Kubernetes deleting or draining a
// Job, systemd stopping a unit, an operator's Ctrl-C): the first SIGTERM or
// SIGINT starts no new unit and lets the units in progress end and record
// their outcome, so no claimed top-up is stranded; a second one ends the
// process at once. The handlers are installed explicitly, so the same holds
// for a program running as PID 1 in a container, and SIGPIPE is ignored (a
// dead log pipe fails that write, never the run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace meterops::jobs {

// Installs the handlers (once per process; later calls only change
// `on_first`). `on_first(status)`, when set, runs on a watcher thread after
// the first signal has been logged; programs without a run loop use it to
// end at once with their summary. The first signal sets stop_requested().
void install_stop_handling(std::function<void(int status)> on_first = nullptr);

// True once a stop was requested.
bool stop_requested();
// True once the run winds down: a stop was requested, or the run loop ended
// it as an outage. Work inside a unit starts nothing more of its own then.
bool run_stopping();
// The run loop's outage: set when it stops the run, cleared as a loop starts.
void set_outage_stop(bool on);
// 143 after SIGTERM, 130 after SIGINT, 0 when no stop was requested.
int stop_status();
// What the first signal does, for tests; `signal_number` is SIGTERM or SIGINT.
void request_stop(int signal_number);
// Writes the "Stop requested" line now unless it is written already (or no
// stop was requested); the run's ending calls it, so the line always comes
// before the summary, however soon after the signal the run ends.
void announce_stop();
// Forgets a requested stop (tests only).
void reset_stop();

// The units a run loop is running now, for the "Stop requested" line.
void units_started(std::size_t n = 1);
void units_ended(std::size_t n = 1);

// OUTAGE_LIMIT (default 20, 1 to kMaxOutageLimit), read and checked at
// start: how many units in a row may fail to reach the database or the
// mediator before a run stops as an outage.
inline constexpr std::int64_t kMaxOutageLimit = 1'000'000;
std::size_t load_outage_limit();

}  // namespace meterops::jobs
