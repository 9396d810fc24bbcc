// clock_drift_repair [--esco CODE]: write the clocks of drifted meters.
#include <optional>

#include <CLI/CLI.hpp>

#include "jobs/clock_drift_repair.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings = util::load_settings<jobs::ClockDriftSettings>("clock_drift_repair", jobs::ClockDriftSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Repair the clocks of meters whose recorded drift exceeds the threshold."};
  std::optional<std::string> esco;
  app.add_option("--esco", esco, "Apply clock updates to meters in this ESCO only");
  return util::program_main(app, argc, argv, [&] {
    jobs::ClockDriftRepairJob job(*settings, esco);
    job.run();
    return 0;
  });
}
