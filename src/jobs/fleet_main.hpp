// The main() of a fleet program, written once: --help and --version first,
// then settings read and checked before the options, the options wired onto
// the program's RunFrame, and the job run through fleet_program_main (usage
// errors, exit statuses, the run summary and the metrics on every way out).
//
//   std::string freq;
//   return jobs::fleet_main<FleetSyncSettings>(argc, argv, {"fleet_sync", "Sync ..."}, FleetSyncSettings::from_env,
//       [&](CLI::App& app, RunFrame& frame) { app.add_option("--freq", freq)->required(); },
//       [&](const FleetSyncSettings& s, RunFrame& frame) { FleetSyncJob(s, ...).run(); return 0; });
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "jobs/run_outcome.hpp"
#include "util/preflight.hpp"
#include "util/program.hpp"

namespace meterops::jobs {

// A fleet program's name (the "program" of its summary and metrics) and the
// description its usage text starts with.
struct ProgramInfo {
  const char* name;
  const char* description;
};

// Wires the options with `wire(app, frame)` (frame.check already tells
// whether argv asks for --check) and --check, answers --help and --version
// (before the settings, so a malformed one never hides them), reads the
// settings with `read`
// (a malformed value: one line naming it, then the summary and metrics of a
// run ending 1), parses the options, and runs `body(settings, frame)`;
// returns the process exit status.
template <class Settings, class Read, class Wire, class Body>
int fleet_main(int argc, char** argv, ProgramInfo info, Read&& read, Wire&& wire, Body&& body) {
  CLI::App app{info.description};
  RunFrame frame(info.name);
  frame.check = util::asks_check(argc, argv);
  wire(app, frame);
  add_check_option(app, frame);
  if (auto status = util::answer_help_or_version(app, info.name, argc, argv)) return *status;
  auto settings = util::load_settings<Settings>(
      info.name,
      [&] {
        Settings s = read();
        // Read with the rest; reported once the job's missing-setting checks pass.
        if (frame.sharded) {
          try {
            frame.env_shard = shard_from_environment();
          } catch (const util::ValueError& e) {
            frame.env_shard_error = e.what();
          }
        }
        return s;
      },
      frame.settings_status);
  return fleet_program_main(app, argc, argv, frame, [&] { return body(*settings, frame); });
}

// How a job matches its --esco code against the ESCOs' codes.
enum class EscoMatch {
  any_case,  // literally, regardless of case (find_escos): a code holding '*' is refused at parsing
  exact,     // exactly as stored, in the job's own query: any code is taken as it is
};

// --esco CODE into frame.esco; `required` for jobs that never cover the whole fleet.
void add_esco_option(CLI::App& app, RunFrame& frame, const std::string& help, bool required = false,
                     EscoMatch match = EscoMatch::any_case);

// The fleet programs, one function each, as their apps/*.cpp call them and
// tests can run them in-process.
int fleet_sync_main(int argc, char** argv);
int token_dispatch_batch_main(int argc, char** argv);
int clock_drift_repair_main(int argc, char** argv);
int credit_mode_sweep_main(int argc, char** argv);
int wallet_floor_job_main(int argc, char** argv);
int polyphase_export_main(int argc, char** argv);

}  // namespace meterops::jobs
