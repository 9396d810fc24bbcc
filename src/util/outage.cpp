#include "util/outage.hpp"

namespace meterops::util {

namespace {
thread_local Unreachable noted = Unreachable::none;
}

void note_unreachable(Unreachable service) { noted = service; }

Unreachable take_unreachable() {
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
    case Unreachable::none:
      break;
  }
  return "";
}

}  // namespace meterops::util
