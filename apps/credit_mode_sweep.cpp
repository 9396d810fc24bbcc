// credit_mode_sweep --esco CODE [--dry-run] [--shard I/N]: switch prepayment mode off on an ESCO's meters.
#include <optional>

#include <CLI/CLI.hpp>

#include "jobs/credit_mode_sweep.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/run_outcome.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings =
      util::load_settings<jobs::CreditModeSweepSettings>("credit_mode_sweep", jobs::CreditModeSweepSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Switch prepayment mode off on the prepayment meters of one ESCO."};
  jobs::RunFrame frame("credit_mode_sweep");
  std::string esco;
  // Required, so a sweep can never reach the whole fleet by accident.
  app.add_option("--esco", esco, "Flip meters in this ESCO only")->required();
  jobs::add_run_options(app, frame, {.shard = true, .dry_run = true});
  app.callback([&] {
    jobs::literal_ilike_pattern(esco);
    frame.esco = esco;
  });
  return jobs::fleet_program_main(app, argc, argv, frame, [&] {
    jobs::CreditModeSweepAllJob job(*settings, esco, frame.run);
    job.run();
    return 0;
  });
}
