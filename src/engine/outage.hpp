// Which service a unit of work could not reach, noted by the clients on the
// thread that made the call, so a fleet run can tell an outage (every unit
// failing because the database, the mediator or the machines platform is
// gone) from meters failing one by one.
#pragma once

namespace meterops::util {

enum class Unreachable { none, database, mediator, platform };

// Notes, for the calling thread, that a call could not reach `service`.
void note_unreachable(Unreachable service);

// What the calling thread noted since the last take (then cleared).
Unreachable take_unreachable();

// "database", "mediator" or "platform" ("" for none), as the outage
// messages and the run summary name it.
const char* unreachable_name(Unreachable service);

}  // namespace meterops::util
