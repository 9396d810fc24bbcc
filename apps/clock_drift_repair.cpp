// clock_drift_repair [--esco CODE] [--dry-run] [--shard I/N]: write the clocks of drifted meters.
#include <optional>

#include <CLI/CLI.hpp>

#include "jobs/clock_drift_repair.hpp"
#include "jobs/run_outcome.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings = util::load_settings<jobs::ClockDriftSettings>("clock_drift_repair", jobs::ClockDriftSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Repair the clocks of meters whose recorded drift exceeds the threshold."};
  jobs::RunFrame frame("clock_drift_repair");
  std::optional<std::string>& esco = frame.esco;
  app.add_option("--esco", esco, "Apply clock updates to meters in this ESCO only");
  jobs::add_run_options(app, frame, {.shard = true, .dry_run = true});
  return jobs::fleet_program_main(app, argc, argv, frame, [&] {
    jobs::ClockDriftRepairJob job(*settings, esco, nullptr, frame.run);
    job.run();
    return 0;
  });
}
