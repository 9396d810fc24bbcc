#include "util/version.hpp"

#ifndef METEROPS_PROJECT_VERSION
#define METEROPS_PROJECT_VERSION "0.0.0"
#endif

namespace meterops::util {

namespace {
// Constant-initialised, so setting it from another file's static
// initialiser is safe whatever the order.
const char* build_description = nullptr;
}  // namespace

std::string project_version() { return METEROPS_PROJECT_VERSION; }

std::string program_version() {
  std::string v = project_version();
  if (build_description && *build_description) v += std::string(" (") + build_description + ")";
  return v;
}

void set_build_description(const char* description) { build_description = description; }

}  // namespace meterops::util
