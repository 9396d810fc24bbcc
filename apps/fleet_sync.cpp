// fleet_sync --freq hourly|daily|12hourly [--esco CODE] [--shard I/N]
#include <optional>

#include <CLI/CLI.hpp>

#include "jobs/fleet_sync.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/run_outcome.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings = util::load_settings<jobs::FleetSyncSettings>("fleet_sync", jobs::FleetSyncSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Sync meter metrics of one run frequency for every connected meter of an ESCO."};
  std::string freq;
  jobs::RunFrame frame("fleet_sync");
  frame.fleet_sync_metrics = true;
  std::optional<std::string>& esco = frame.esco;
  app.add_option("--freq", freq, "Sync meter_metrics that have this frequency")
      ->required()
      ->check(CLI::IsMember({"hourly", "daily", "12hourly"}));
  app.add_option("--esco", esco, "Apply sync to meters in this esco only");
  jobs::add_run_options(app, frame, {.shard = true});
  app.callback([&] {
    if (esco) jobs::literal_ilike_pattern(*esco);  // refuses codes the lookup cannot match literally
  });
  return jobs::fleet_program_main(app, argc, argv, frame, [&] {
    jobs::FleetSyncJob job(*settings, nullptr, freq, esco, frame.run);
    job.run();
    return 0;
  });
}
