// Builds the orchestrator of the mediator containers from the environment.
//   FLY_API_TOKEN (required), FLY_API_HOSTNAME, FLY_API_TIMEOUT_SECONDS,
//   MEDIATOR_APP, MEDIATOR_IMAGE, FLY_REGION, FLY_DNS_SERVER,
//   MEDIATOR_USE_PRIVATE_ADDRESS, FLY_PRIVATE_DOMAIN, FLY_PUBLIC_DOMAIN,
//   PUBLIC_DNS_SERVER, MEDIATOR_PORT, ALLOW_PLAINTEXT_TRANSPORT
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orchestrate/adapter/machines_orchestrator.hpp"
#include "util/preflight.hpp"

namespace meterops::orchestrate {

// The app name: MEDIATOR_APP, else "mediators-<esco>-<env>" in lower case
// with absent parts left out. GeneralError without FLY_API_TOKEN.
std::shared_ptr<MachinesOrchestrator> get_instance(const std::optional<std::string>& esco,
                                                   const std::optional<std::string>& env);

// The platform line of a program's --check: the app listed once.
void check_platform(MachinesOrchestrator& orch, util::CheckReport& report);

// Reads and checks the platform settings that have a form (MEDIATOR_PORT,
// MEDIATOR_USE_PRIVATE_ADDRESS, the name servers, FLY_API_HOSTNAME: https://
// unless loopback or ALLOW_PLAINTEXT_TRANSPORT, FLY_API_TIMEOUT_SECONDS: a
// whole number of seconds, at least 1) now, so a program refuses a
// malformed one at start; a missing FLY_API_TOKEN is left to get_instance.
void load_platform_settings();

}  // namespace meterops::orchestrate
