#include "engine/outage.hpp"

#include "engine/fiber.hpp"

namespace meterops::util {

namespace {
thread_local Unreachable noted = Unreachable::none;
}

// A unit's note: its fiber's own when it runs in one (many units share the
// thread), else the thread's.
void note_unreachable(Unreachable service) {
  if (int* slot = fiber_note_slot()) {
    *slot = static_cast<int>(service);
  } else {
    noted = service;
  }
}

Unreachable take_unreachable() {
  if (int* slot = fiber_note_slot()) {
    auto out = static_cast<Unreachable>(*slot);
    *slot = static_cast<int>(Unreachable::none);
    return out;
  }
  Unreachable out = noted;
  noted = Unreachable::none;
  return out;
}

const char* unreachable_name(Unreachable service) {
  switch (service) {
    case Unreachable::database:
      return "database";
    case Unreachable::mediator:
      return "mediator";
    case Unreachable::platform:
      return "platform";
    case Unreachable::none:
      break;
  }
  return "";
}

}  // namespace meterops::util
