// A program's --check: after the settings checks of a run, each service the
// run would use is asked, writing nothing: the database (a select of exactly
// the columns of util/program_tables with no rows, through the run's own
// clients; on the direct backend also the role's privileges), the mediator
// (connected as configured, TLS included; TokenStatus offered where
// --reconcile needs it), the machines platform (the app listed once).
//
//   auto targets = jobs::preflight_targets(settings, util::program_services("fleet_sync"));
//   return jobs::run_preflight(util::program_services("fleet_sync"), targets, std::cout);
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "jobs/job_frame.hpp"
#include "orchestrate/adapter/machines_orchestrator.hpp"
#include "util/preflight.hpp"
#include "util/program_tables.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// The serial the TokenStatus check asks about: no meter's.
inline constexpr const char* kCheckSerial = "meterops-check";

struct PreflightTargets {
  std::optional<util::Client> operator_client, backend_client, access_token_client;
  std::string database_url;             // shown masked
  std::optional<std::string> mediator;  // host:port
  std::shared_ptr<orchestrate::MachinesOrchestrator> platform;
  std::vector<std::string> secrets;  // masked in every line
};

// The run's clients the program's tables need (operator, backend) and its
// MEDIATOR_SERVER, built from the settings as the job builds them.
PreflightTargets preflight_targets(const ServiceSettings& settings, const util::ProgramServices& services);

// One line per check on `out`, then the total; 0 when every check held, 1
// otherwise.
int run_preflight(const util::ProgramServices& services, const PreflightTargets& targets, std::ostream& out);

// The database lines of one client's tables (exposed for tests).
void check_tables(const util::Client& db, util::DbClient client, const std::string& url,
                  const std::vector<util::TableUse>& uses, util::CheckReport& report);

// The mediator lines: connected within MEDIATOR_CONNECT_TIMEOUT_SECONDS, and
// with `token_status` a TokenStatus call whose answer (any but UNIMPLEMENTED,
// UNAVAILABLE or DEADLINE_EXCEEDED) shows the method is offered.
void check_mediator(const std::string& address, bool token_status, util::CheckReport& report);

}  // namespace meterops::jobs
