// The one wrapper every program's main() goes through: option parsing with
// usage errors on standard error (status 2), ExitRequest{N} as status N, and
// any other escaped error described on standard error (status 1).
//
//   int main(int argc, char** argv) {
//     CLI::App app{"Sync meter metrics"};
//     std::string freq; app.add_option("--freq", freq)->required();
//     return util::program_main(app, argc, argv, [&] { ...; return 0; });
//   }
#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "util/errors.hpp"

namespace meterops::util {

// A command-line error found after parsing (for example two options that
// must be used together). Reported like a parser error: usage, message, 2.
class UsageError : public ArgumentTypeError {
 public:
  using ArgumentTypeError::ArgumentTypeError;
  const char* kind() const noexcept override { return "UsageError"; }
};

// --version ("<program> <version>") and --help (the usage text, then the
// program's settings and exit statuses, util/program_facts.hpp), answered
// before anything else runs: a missing or malformed setting never hides
// them. Call it once the options are declared and before the settings are
// read; it adds --version to the options. Returns the exit status when argv
// asks for either (before a "--"), none otherwise.
std::optional<int> answer_help_or_version(CLI::App& app, const std::string& program, int argc, char** argv);

// Parses argv into `app`, then runs `body`. Returns the process exit status.
int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

// The same, then `ended(status)` once `body` has run, whichever way it ended
// (the escaped error already described), so a program can close its run.
int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
                 const std::function<void(int)>& ended);

// Runs `body` alone with the same error mapping (no option parsing).
int run_program(const std::string& program, const std::function<int()>& body);

// Reads and checks a program's settings before its options and before any
// work: LOG_LEVEL and LOG_FORMAT, then whatever `check` reads. A malformed
// value is one line on standard error naming the variable; returns the exit
// status (1), or 0 when every setting is sound.
int check_settings(const std::string& program, const std::function<void()>& check);

// check_settings for a program with a settings struct: `read` returns it.
// Returns none on a malformed value, with the exit status in `status`.
template <class Settings, class Read>
std::optional<Settings> load_settings(const std::string& program, Read read, int& status) {
  std::optional<Settings> settings;
  status = check_settings(program, [&] { settings = read(); });
  if (status != 0) settings.reset();
  return settings;
}

// Process-wide set-up, once, at the start of every program (program_main,
// run_program and check_settings call it): abseil's mutex deadlock
// detection is turned off unless MEDIATOR_DEBUG_DEADLOCKS asks for it or the
// build has a sanitizer. A malformed MEDIATOR_DEBUG_DEADLOCKS is a
// ValueError naming it.
void prepare_process();
// Whether abseil's deadlock detection stays on in this process.
bool deadlock_detection_kept();

// Blocks SIGINT and SIGTERM in the calling thread and returns that set, for
// a watcher thread to sigwait on. Called first in main, before any thread
// starts (gRPC starts its own), so every thread inherits the mask and
// shutdown runs outside a signal handler.
sigset_t block_stop_signals();

// The short usage line of `app` ("usage: prog [OPTIONS] ...").
std::string usage_line(const CLI::App& app);

}  // namespace meterops::util
