#include "jobs/fleet_main.hpp"

#include <iostream>
#include <memory>

#include "jobs/clock_drift_repair.hpp"
#include "jobs/credit_mode_sweep.hpp"
#include "jobs/fleet_sync.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/polyphase_export.hpp"
#include "jobs/preflight.hpp"
#include "jobs/token_dispatch_batch.hpp"
#include "jobs/wallet_floor_job.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "util/program_tables.hpp"

namespace meterops::jobs {

namespace {

// A fleet program's --check once its job has checked the settings as a run
// does (constructing it asks no service).
int run_check(const char* program, const ServiceSettings& settings,
              std::shared_ptr<orchestrate::MachinesOrchestrator> platform = nullptr) {
  const auto& services = util::program_services(program);
  auto targets = preflight_targets(settings, services);
  targets.platform = std::move(platform);
  return run_preflight(services, targets, std::cout);
}

}  // namespace

void add_esco_option(CLI::App& app, RunFrame& frame, const std::string& help, bool required, EscoMatch match) {
  if (!required || frame.check) {
    app.add_option("--esco", frame.esco, help);
    if (match == EscoMatch::exact) return;
    app.callback([&frame] {
      if (frame.esco) literal_ilike_pattern(*frame.esco);  // refuses codes the lookup cannot match literally
    });
    return;
  }
  // Required, so the job can never reach the whole fleet by accident; the
  // summary names the code only once it has been accepted.
  auto code = std::make_shared<std::string>();
  app.add_option("--esco", *code, help)->required();
  app.callback([&frame, code, match] {
    if (match == EscoMatch::any_case) literal_ilike_pattern(*code);
    frame.esco = *code;
  });
}

int fleet_sync_main(int argc, char** argv) {
  return fleet_main<FleetSyncSettings>(
      argc, argv, {"fleet_sync", "Sync meter metrics of one run frequency for every connected meter of an ESCO."},
      FleetSyncSettings::from_env,
      [&](CLI::App& app, RunFrame& frame) {
        frame.fleet_sync_metrics = true;
        frame.graceful_stop = true;
        app.add_option("--freq", frame.freq, "Sync meter_metrics that have this frequency")
            ->required(!frame.check)
            ->check(CLI::IsMember({"hourly", "daily", "12hourly"}));
        add_esco_option(app, frame, "Apply sync to meters in this esco only");
        add_run_options(app, frame, {.shard = true});
      },
      [&](const FleetSyncSettings& settings, RunFrame& frame) {
        FleetSyncJob job(settings, nullptr, frame.freq, frame.esco, frame.run);
        if (frame.check) return run_check("fleet_sync", settings);
        job.run();
        return 0;
      });
}

int token_dispatch_batch_main(int argc, char** argv) {
  bool reconcile = false;
  return fleet_main<TokenDispatchSettings>(
      argc, argv, {"token_dispatch_batch", "Push pending top-up tokens to their meters."},
      TokenDispatchSettings::from_env,
      [&](CLI::App& app, RunFrame& frame) {
        frame.graceful_stop = true;
        add_esco_option(app, frame, "Apply token push to meters in this ESCO only");
        add_run_options(app, frame, {.shard = true, .dry_run = true});
        app.add_flag(
            "--reconcile", reconcile,
            "Ask the meters about top-ups whose push outcome is unknown or whose claim is stale, instead of pushing");
      },
      [&](const TokenDispatchSettings& settings, RunFrame& frame) {
        TokenDispatchBatchJob job(settings, frame.esco, frame.run);
        if (frame.check) return run_check("token_dispatch_batch", settings);
        if (reconcile) {
          // Its own summary and metrics: a reconcile run before each dispatch
          // must not overwrite the dispatch's figures.
          frame.program = "token_dispatch_batch_reconcile";
          job.reconcile();
          return 0;
        }
        // Two passes: pending top-ups first, then the ones a push failed.
        job.run("wait_token_push");
        job.run("failed_token_push");
        return 0;
      });
}

int clock_drift_repair_main(int argc, char** argv) {
  return fleet_main<ClockDriftSettings>(
      argc, argv, {"clock_drift_repair", "Repair the clocks of meters whose recorded drift exceeds the threshold."},
      ClockDriftSettings::from_env,
      [&](CLI::App& app, RunFrame& frame) {
        frame.graceful_stop = true;
        add_esco_option(app, frame, "Apply clock updates to meters in this ESCO only", /*required=*/false,
                        EscoMatch::exact);
        add_run_options(app, frame, {.shard = true, .dry_run = true});
      },
      [&](const ClockDriftSettings& settings, RunFrame& frame) {
        ClockDriftRepairJob job(settings, frame.esco, nullptr, frame.run);
        if (frame.check) {
          return run_check("clock_drift_repair", settings, orchestrate::get_instance(frame.esco, settings.env));
        }
        job.run();
        return 0;
      });
}

int credit_mode_sweep_main(int argc, char** argv) {
  return fleet_main<CreditModeSweepSettings>(
      argc, argv, {"credit_mode_sweep", "Switch prepayment mode off on the prepayment meters of one ESCO."},
      CreditModeSweepSettings::from_env,
      [&](CLI::App& app, RunFrame& frame) {
        frame.graceful_stop = true;
        add_esco_option(app, frame, "Flip meters in this ESCO only", /*required=*/true);
        add_run_options(app, frame, {.shard = true, .dry_run = true});
      },
      [&](const CreditModeSweepSettings& settings, RunFrame& frame) {
        CreditModeSweepAllJob job(settings, frame.esco, frame.run);
        if (frame.check) return run_check("credit_mode_sweep", settings);
        job.run();
        return 0;
      });
}

int wallet_floor_job_main(int argc, char** argv) {
  return fleet_main<WalletFloorSettings>(
      argc, argv, {"wallet_floor_job", "Find all meters where current balance is less than wallet minimum_balance."},
      WalletFloorSettings::from_env, [](CLI::App&, RunFrame&) {},
      [&](const WalletFloorSettings& settings, RunFrame& frame) {
        WalletFloorJob job(settings, std::cout);
        if (frame.check) return run_check("wallet_floor_job", settings);
        job.run();
        return 0;
      });
}

int polyphase_export_main(int argc, char** argv) {
  PolyphaseExportOptions o;
  return fleet_main<ServiceSettings>(
      argc, argv, {"polyphase_export", "Fetch polyphase_series for day(s) and save as CSV files"},
      [] { return ServiceSettings::read({.keys = {"SUPABASE_ACCESS_TOKEN"}}); },
      [&](CLI::App& app, RunFrame& frame) {
        app.add_option("--serial", o.serial, "Meter serial number to fetch intervals for")->required(!frame.check);
        app.add_option("--folder", o.folder, "Folder to save CSV files in")->required(!frame.check);
        auto* day =
            app.add_option("--day", o.day, "Single day to fetch intervals for (format: YYYY-MM-DD, e.g., 2025-08-01)");
        auto* start = app.add_option(
            "--start-day", o.start_day,
            "Start day for date range (format: YYYY-MM-DD, e.g., 2025-08-01). Must be used with --end-day");
        app.add_option("--end-day", o.end_day,
                       "End day for date range (format: YYYY-MM-DD, e.g., 2025-08-05). Must be used with --start-day");
        app.add_flag("--include-statuses", o.include_statuses, "Include status information in CSV output");
        day->excludes(start);
        start->excludes(day);
        app.callback([&] {
          if (frame.check) return;
          if (!o.day && !o.start_day) throw util::UsageError("one of the arguments --day --start-day is required");
          if (o.start_day.has_value() != o.end_day.has_value()) {
            throw util::UsageError("--start-day and --end-day must be used together");
          }
        });
      },
      [&](const ServiceSettings&, RunFrame& frame) {
        if (frame.check) {
          // The export's own settings checks; the client is built with the
          // access token, as an export builds it.
          auto s = PolyphaseExportJob::services();
          const auto& services = util::program_services("polyphase_export");
          PreflightTargets targets;
          targets.access_token_client = util::supa_client(s.url, s.key, s.token);
          targets.database_url = s.url;
          targets.mediator = s.mediator_server;
          targets.secrets = {s.key, s.token};
          return run_preflight(services, targets, std::cout);
        }
        PolyphaseExportJob job(o);
        job.fetch_intervals();
        return 0;
      });
}

}  // namespace meterops::jobs
