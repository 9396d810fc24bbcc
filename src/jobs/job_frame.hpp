// What every fleet job shares, so no job writes it again: the ordered
// environment check, the literal ESCO lookup, and (in util/worker_pool.hpp)
// the worker pool. A job supplies its own settings struct, queries, per-unit
// work and messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// One line of a job's environment check: when any of `variables` is unset or
// empty, log `message` at error level and end the program with `status`.
struct EnvCheck {
  std::vector<std::string> variables;
  std::string message;
  int status;
};

// Runs the checks in order; the first failing one logs its message and
// throws util::ExitRequest{status}.
void check_environment(const util::Logger& log, const std::vector<EnvCheck>& checks);

// "['a', 'b']": the bracketed list of the jobs' log lines.
template <class Range>
std::string quoted_list(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", '" : "'") + std::string(item) + "'";
  return out + "]";
}

// Reads and checks, before any work, the process-wide settings of the
// database client, the mediator clients, the meter families, the metrics
// outputs and, with `platform`, the machines platform; a malformed value is a ValueError naming
// the variable. Every fleet job's settings read calls it.
void load_service_settings(bool platform = false);

// A setting the job's environment check has required. A job given a settings
// value without it (a caller that built the settings by hand) gets a
// GeneralError naming the variable.
const std::string& required_setting(const std::optional<std::string>& value, const char* variable);

// The pattern that matches `code` literally under ILIKE: "%", "_" and "\"
// are escaped. A code holding "*" (a wildcard of the REST interface that
// cannot be escaped there) is refused with util::UsageError.
std::string literal_ilike_pattern(const std::string& code);

// The ESCO rows whose code equals `code` regardless of letter case (matched
// literally, never as a pattern), as `select` gives them; `columns` is the
// select text ("id" in every job).
std::vector<util::Row> find_escos(const util::Client& db, const std::string& code,
                                  const std::string& columns = "id");

}  // namespace meterops::jobs
