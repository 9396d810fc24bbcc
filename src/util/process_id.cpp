#include "util/process_id.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace meterops::util {

const std::string& process_token() {
  static const std::string token = [] {
    unsigned long long bits;
    try {
      std::random_device rd;
      bits = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    } catch (const std::exception&) {  // no entropy source: the clock and the process id
      bits = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<unsigned long long>(::getpid()) << 40);
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", bits);
    return std::string(buf);
  }();
  return token;
}

}  // namespace meterops::util
