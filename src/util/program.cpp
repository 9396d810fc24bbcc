#include "util/program.hpp"

#include "util/text.hpp"

#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <absl/synchronization/mutex.h>

#include "util/logging.hpp"
#include "util/program_facts.hpp"
#include "util/settings.hpp"
#include "util/version.hpp"

// Sanitizer builds keep abseil's lock-order checks: they are debugging runs.
#if defined(METEROPS_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define METEROPS_KEEP_DEADLOCK_DETECTION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define METEROPS_KEEP_DEADLOCK_DETECTION 1
#endif
#endif

namespace meterops::util {

std::string usage_line(const CLI::App& app) {
  std::istringstream help(app.help());
  std::string line;
  while (std::getline(help, line)) {
    if (line.rfind("Usage:", 0) == 0) return "usage:" + line.substr(6);
  }
  return "usage: " + app.get_name();
}

bool deadlock_detection_kept() {
  // Read in every build, so a malformed value is refused the same way.
  bool asked = env_bool("MEDIATOR_DEBUG_DEADLOCKS", false);
#ifdef METEROPS_KEEP_DEADLOCK_DETECTION
  (void)asked;
  return true;
#else
  return asked;
#endif
}

void prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Debian's abseil tracks the lock order of every mutex, which gRPC
    // creates and destroys by the thousand; programs leave it off.
    if (!deadlock_detection_kept()) absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

namespace {

int report_usage(const CLI::App& app, const std::string& message) {
  std::cerr << usage_line(app) << "\n" << app.get_name() << ": error: " << console_text(message) << std::endl;
  return 2;
}

int guarded(const std::string& program, const CLI::App* app, const std::function<int()>& body) {
  try {
    prepare_process();
    return body();
  } catch (const ExitRequest& x) {
    return x.status;
  } catch (const UsageError& e) {
    if (app) return report_usage(*app, e.what());
    std::cerr << program << ": error: " << console_text(e.what()) << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << program << ": ";
    bool first = true;
    for (const auto& line : format_exception(e)) {
      std::cerr << (first ? "" : "  ") << console_text(line) << "\n";
      first = false;
    }
    std::cerr.flush();
    return 1;
  } catch (...) {
    std::cerr << program << ": unknown error" << std::endl;
    return 1;
  }
}

// The usage line and the help name the program as it was started.
void name_from_argv(CLI::App& app, int argc, char** argv) {
  if (argc > 0 && app.get_name().empty()) {
    std::string name = argv[0];
    auto slash = name.find_last_of('/');
    app.name(slash == std::string::npos ? name : name.substr(slash + 1));
  }
}

}  // namespace

std::optional<int> answer_help_or_version(CLI::App& app, const std::string& program, int argc, char** argv) {
  name_from_argv(app, argc, argv);
  const std::string version = program + " " + program_version();
  // A plain flag, listed in the help; it is answered here, never by CLI11.
  if (!app.get_option_no_throw("--version")) {
    static const std::string description = "Print the program's name and version and exit";
    app.add_flag("--version", description)->configurable(false);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") {
      std::cout << version << std::endl;
      return 0;
    }
    if (arg != "--help" && arg != "-h") continue;
    // Parsed, so a sub-command's --help shows that sub-command's options;
    // CLI11 calls for help before it checks required options or runs the
    // program's callbacks.
    std::string help;
    try {
      app.parse(argc, argv);
      help = app.help();
    } catch (const CLI::CallForHelp&) {
      help = app.help();
    } catch (const CLI::CallForAllHelp&) {
      help = app.help("", CLI::AppFormatMode::All);
    } catch (const CLI::ParseError& e) {
      return report_usage(app, e.what());
    } catch (const ArgumentTypeError& e) {
      return report_usage(app, e.what());
    } catch (const std::exception&) {
      help = app.help();  // help was asked for, whatever else the line holds
    }
    while (!help.empty() && help.back() == '\n') help.pop_back();
    std::cout << help << "\n\n";
    // Every program has its table (tests/util/program_facts_test.cpp).
    for (const auto& facts : all_program_facts()) {
      if (facts.name == program) std::cout << render_facts(facts);
    }
    std::cout << std::flush;
    return 0;
  }
  return std::nullopt;
}

int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
  return program_main(app, argc, argv, body, nullptr);
}

int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
                 const std::function<void(int)>& ended) {
  name_from_argv(app, argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    return report_usage(app, e.what());
  } catch (const ArgumentTypeError& e) {
    return report_usage(app, e.what());
  }
  int status = guarded(app.get_name(), &app, body);
  if (ended) ended(status);
  return status;
}

int run_program(const std::string& program, const std::function<int()>& body) {
  return guarded(program, nullptr, body);
}

int check_settings(const std::string& program, const std::function<void()>& check) {
  return guarded(program, nullptr, [&] {
    load_log_settings();
    check();
    return 0;
  });
}

}  // namespace meterops::util
