#include "jobs/job_frame.hpp"

#include "jobs/run_outcome.hpp"

#include "mediator/channel.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "util/meters.hpp"

#include <cstdlib>

#include "util/errors.hpp"
#include "util/program.hpp"
#include "util/settings.hpp"

namespace meterops::jobs {

void load_service_settings(bool platform) {
  util::load_database_settings();
  mediator::load_client_settings();
  util::load_meter_settings();
  if (platform) orchestrate::load_platform_settings();
  load_metrics_settings();
}

const std::string& required_setting(const std::optional<std::string>& value, const char* variable) {
  if (!value) throw util::GeneralError(std::string("the job's settings lack ") + variable);
  return *value;
}

void check_environment(const util::Logger& log, const std::vector<EnvCheck>& checks) {
  for (const auto& check : checks) {
    for (const auto& var : check.variables) {
      if (!util::env_text(var.c_str())) {
        log.error(check.message);
        throw util::ExitRequest{check.status};
      }
    }
  }
}

std::string literal_ilike_pattern(const std::string& code) {
  if (code.find('*') != std::string::npos) {
    throw util::UsageError("an ESCO code may not contain '*': " + code);
  }
  std::string out;
  out.reserve(code.size() + 4);
  for (char c : code) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<util::Row> find_escos(const util::Client& db, const std::string& code, const std::string& columns) {
  return util::as_list(db.table("escos").select(columns).ilike("code", literal_ilike_pattern(code)).execute());
}

}  // namespace meterops::jobs
