// token_dispatch_batch [--esco CODE] [--dry-run] [--shard I/N]: two passes, pending then failed top-ups.
#include <optional>

#include <CLI/CLI.hpp>

#include "jobs/job_frame.hpp"
#include "jobs/run_outcome.hpp"
#include "jobs/token_dispatch_batch.hpp"
#include "util/program.hpp"

using namespace meterops;

int main(int argc, char** argv) {
  int status = 0;
  auto settings = util::load_settings<jobs::TokenDispatchSettings>("token_dispatch_batch", jobs::TokenDispatchSettings::from_env, status);
  if (!settings) return status;
  CLI::App app{"Push pending top-up tokens to their meters."};
  jobs::RunFrame frame("token_dispatch_batch");
  std::optional<std::string>& esco = frame.esco;
  app.add_option("--esco", esco, "Apply token push to meters in this ESCO only");
  jobs::add_run_options(app, frame, {.shard = true, .dry_run = true});
  app.callback([&] {
    if (esco) jobs::literal_ilike_pattern(*esco);
  });
  return jobs::fleet_program_main(app, argc, argv, frame, [&] {
    jobs::TokenDispatchBatchJob job(*settings, esco, frame.run);
    job.run("wait_token_push");
    job.run("failed_token_push");
    return 0;
  });
}
