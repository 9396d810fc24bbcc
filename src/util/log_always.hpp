// A record written whatever LOG_LEVEL says: a run's summary, which an
// operator reads even from a log kept quiet to warnings.
#pragma once

#include <string_view>

#include "util/logging.hpp"

namespace meterops::util {

void log_always(const Logger& logger, Level level, std::string_view event, const Fields& fields = Fields::object());

}  // namespace meterops::util
