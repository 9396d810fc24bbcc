#include "util/program.hpp"

#include "util/text.hpp"

#include <iostream>
#include <mutex>
#include <sstream>

#include <absl/synchronization/mutex.h>

#include "util/logging.hpp"
#include "util/settings.hpp"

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
  std::cerr << usage_line(app) << "\n" << app.get_name() << ": error: " << valid_utf8(message) << std::endl;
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
    std::cerr << program << ": error: " << valid_utf8(e.what()) << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << program << ": ";
    bool first = true;
    for (const auto& line : format_exception(e)) {
      std::cerr << (first ? "" : "  ") << valid_utf8(line) << "\n";
      first = false;
    }
    std::cerr.flush();
    return 1;
  } catch (...) {
    std::cerr << program << ": unknown error" << std::endl;
    return 1;
  }
}

}  // namespace

int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
  return program_main(app, argc, argv, body, nullptr);
}

int program_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
                 const std::function<void(int)>& ended) {
  if (argc > 0 && app.get_name().empty()) {
    std::string name = argv[0];
    auto slash = name.find_last_of('/');
    app.name(slash == std::string::npos ? name : name.substr(slash + 1));
  }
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
