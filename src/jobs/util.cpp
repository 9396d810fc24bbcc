#include "jobs/util.hpp"

#include "util/errors.hpp"

namespace meterops::jobs {

void handle_supabase_faliure(const util::Logger& log, const std::exception& error) {
  // Error texts of the database client never carry keys or passwords.
  log.error("supabase connection failure", {{"error", util::describe_exception(error)}});
}

util::Fields failure_fields(const std::exception& error, util::Fields first) {
  first["error"] = util::describe_exception(error);
  first["exception"] = util::format_exception(error);
  return first;
}

}  // namespace meterops::jobs
