// Meter event log records, as the meter's event log answer carries them.
#pragma once

#include <cstdint>

namespace meterops::vantor::codec {

struct VexoEventLogResponse {
  // One event: when (meter epoch seconds), which event, which event set.
  struct EventRec {
    // Meter epoch seconds; signed and wide so a stored time outside the
    // meter clock's range still compares.
    std::int64_t timestamp = 0;
    int event_id = 0;
    int event_set = 0;
    bool operator==(const EventRec&) const = default;
  };
};

}  // namespace meterops::vantor::codec
