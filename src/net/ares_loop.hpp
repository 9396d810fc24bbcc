// Drives a c-ares channel on the calling thread until its query is answered
// or a deadline passes: no helper thread outlives a lookup.
#pragma once

#include <ares.h>

#include <chrono>

namespace meterops::util {

// Initialises the c-ares library once per process.
void ares_init_once();

// Processes `channel` until `done` is true or `deadline` passes (poll(), so
// descriptors beyond FD_SETSIZE are fine; a signal does not end the wait).
// Returns `done`.
bool run_ares_until(ares_channel channel, const bool& done, std::chrono::steady_clock::time_point deadline);

}  // namespace meterops::util
