// mediator_ctl: operate the per-meter mediator containers on the machines
// platform (settings as for the orchestrator factory: FLY_API_TOKEN, ...).
//   mediator_ctl [--esco CODE] list [--meter-id ID] [--state STATE]
//   mediator_ctl create --meter-id ID --serial S --ip-address IP [--port N] [--cmd CMD] [--yes] [--cert-auth]
//   mediator_ctl start ID | stop ID | destroy ID [--force]
//   mediator_ctl address --meter-id ID --serial S
//   mediator_ctl [--esco CODE] --check
#include <iostream>

#include <CLI/CLI.hpp>

#include "orchestrate/adapter/ctl.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "orchestrate/adapter/orchestrator_core.hpp"
#include "util/preflight.hpp"
#include "util/program.hpp"
#include "util/settings.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  CLI::App app{"Operate the mediator containers on the machines platform."};
  orchestrate::CtlOptions opts;
  orchestrate::add_ctl_commands(app, opts, util::asks_check(argc, argv));
  if (auto status = util::answer_help_or_version(app, "mediator_ctl", argc, argv)) return *status;
  if (int status = util::check_settings("mediator_ctl", [] {
        orchestrate::load_platform_settings();
        orchestrate::load_container_settings();
      })) {
    return status;
  }
  return util::program_main(app, argc, argv, [&] {
    auto orch = orchestrate::get_instance(opts.esco, util::env_text("ENV"));
    if (opts.check) return orchestrate::check_ctl(*orch, std::cout);
    return orchestrate::run_ctl(opts, *orch, std::cout);
  });
}
