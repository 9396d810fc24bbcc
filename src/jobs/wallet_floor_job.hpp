// Finds the meters whose balance is below their wallet's minimum (with
// automatic top-up on), confirms each against a fresh balance read from the
// meter, and prints the ones still below as a report on standard output.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "jobs/job_frame.hpp"
#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

struct WalletFloorSettings : ServiceSettings {
  std::optional<std::string> fly_region;  // FLY_REGION
  static WalletFloorSettings from_env();
};

class WalletFloorJob {
 public:
  // Ends the program with 2 to 5 when a setting is missing.
  explicit WalletFloorJob(WalletFloorSettings settings, std::ostream& out);
  // Ends the program with 5 after a database connection failure, 6 after
  // any other failure of the walk.
  void run();

 private:
  WalletFloorSettings settings_;
  std::ostream& out_;
  util::Logger log_;
  std::optional<util::Client> backend_supabase_;
};

}  // namespace meterops::jobs
