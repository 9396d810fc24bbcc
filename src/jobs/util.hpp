// Helpers every job shares around the database client.
#pragma once

#include <exception>

#include "util/logging.hpp"

namespace meterops::jobs {

// Reports a failure to reach the database through the caller's bound logger
// (one error line with the error; never a key) and returns; the caller
// decides what follows.
void handle_supabase_faliure(const util::Logger& log, const std::exception& error);

// The fields of a unit's failure record: `first` (the unit's own), then the
// error as an operator reads it ("error") and the exception with its type
// and causes ("exception"), never a key.
util::Fields failure_fields(const std::exception& error, util::Fields first = util::Fields::object());

}  // namespace meterops::jobs
