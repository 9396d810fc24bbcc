// The operator's console for mediator containers (the mediator_ctl program):
// sub-commands list, create, start, stop, destroy and address on one
// machines orchestrator, with reports on standard output.
//
//   CtlOptions opts;
//   add_ctl_commands(app, opts);       // before parsing
//   run_ctl(opts, *get_instance(opts.esco, env), std::cout);
#pragma once

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "orchestrate/adapter/machines_orchestrator.hpp"

namespace meterops::orchestrate {

struct CtlOptions {
  std::string command;                  // the sub-command given
  std::optional<std::string> esco;      // picks the app when MEDIATOR_APP is unset
  std::optional<std::string> meter_id;  // list filter; create and address
  std::optional<std::string> state;     // list filter, a platform state word
  std::string serial, ip_address, id;
  std::optional<int> port;
  std::string cmd;  // empty: the image's own command
  bool yes = false, cert_auth = false, force = false;
  bool dry_run = false;  // stop and destroy: say what would be called, call nothing
  bool check = false;    // --check: the platform asked, nothing changed; no sub-command needed
};

// Declares the global options and the six sub-commands on `app`; parsing
// fills `opts` (command names the sub-command used). `check`: argv asks for
// --check (util::asks_check), so no sub-command is required.
void add_ctl_commands(CLI::App& app, CtlOptions& opts, bool check = false);

// mediator_ctl --check: the app listed once (util/preflight.hpp lines on
// `out`, the token masked); 0 when it could be listed, 1 otherwise.
int check_ctl(MachinesOrchestrator& orch, std::ostream& out);

// A state word of the platform ("started", "destroying", ...) as a
// ContainerState; util::UsageError naming the accepted words otherwise.
ContainerState parse_state(const std::string& word);

// The containers as a table with a header line: ID, NAME, STATE, PORT,
// METER_ID, VANTOR_HOST, IMAGE; columns as wide as their longest entry.
std::string container_table(const std::vector<Container>& containers);

// Runs the parsed sub-command on `orch`, reports to `out`, returns the exit
// status: 1 when `list` could not list the app (the platform answered with an
// error: an empty table would pass for an empty app) and when `address`
// finds no container. Platform errors raise. `create`, `stop` and `destroy`
// ask on `out` and read the answer from `in` unless --yes (only "y"
// proceeds; no answer, as without a terminal, refuses); a refusal ends with
// util::ExitRequest{1}. `stop` and `destroy` with --dry-run only log the
// platform calls they would make.
int run_ctl(const CtlOptions& opts, MachinesOrchestrator& orch, std::ostream& out, std::istream& in = std::cin);

}  // namespace meterops::orchestrate
