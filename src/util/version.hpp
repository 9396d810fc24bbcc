// The version a program reports with --version: the project's version and,
// for a build from a git checkout, that checkout's `git describe`.
//
//   std::cout << "fleet_sync " << util::program_version() << "\n";  // fleet_sync 1.0.0 (v1.0-3-g1a2b3c4)
#pragma once

#include <string>

namespace meterops::util {

// The project's version (CMakeLists.txt), "1.0.0".
std::string project_version();

// project_version(), followed by " (<description>)" when the program was
// built with one.
std::string program_version();

// Records the build's description of the checkout. The source the build
// generates for every program calls it before main(); code linked without
// that source (the tests) has none.
void set_build_description(const char* description);

}  // namespace meterops::util
