// wallet_floor_job: report meters whose balance is below their wallet floor.
#include <iostream>

#include <CLI/CLI.hpp>

#include "jobs/run_outcome.hpp"
#include "jobs/wallet_floor_job.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings = util::load_settings<jobs::WalletFloorSettings>("wallet_floor_job", jobs::WalletFloorSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Find all meters where current balance is less than wallet minimum_balance."};
  jobs::RunFrame frame("wallet_floor_job");
  return jobs::fleet_program_main(app, argc, argv, frame, [&] {
    jobs::WalletFloorJob job(*settings, std::cout);
    job.run();
    return 0;
  });
}
