// A name for this process that no other process uses: 16 random hex digits,
// made once (the clock and the process id stand in where the system has no
// entropy source). Prepared-statement names and top-up claim marks carry it.
#pragma once

#include <string>

namespace meterops::util {

const std::string& process_token();

}  // namespace meterops::util
