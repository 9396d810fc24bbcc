/*
 * Switches prepayment off on every prepay-enabled meter of one ESCO, leaving out the hardware
 * listed in kSweepExcludedHardware. CreditModeSweepAllJob resolves the ESCO code to its record,
 * queries meter_registry and runs run_job for each meter through run_units with kPoolSize. Each
 * run_job builds a CreditModeSweepJob for the meter and the single mediator_server from settings;
 * its update() sends the write. A missing ESCO or an empty meter list ends the program with
 * kNothingToSweep.
 */
#include "jobs/credit_mode_sweep.hpp"

#include "jobs/job_frame.hpp"
#include "jobs/util.hpp"
#include "util/program_facts.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.credit_mode_sweep")

}  // namespace

CreditModeSweepJob::CreditModeSweepJob(util::Row meter, std::string mediator_address, util::Client supabase)
    : meter_(std::move(meter)),
      mediator_address_(std::move(mediator_address)),
      supabase_(std::move(supabase)),
      vantor_client_(mediator_address_) {
  // Every line this job logs carries the meter's serial, id and mediator address.
  log_ = logger().bind({{"serial", meter_.value("serial", util::Row())},
                        {"meter_id", meter_.value("id", util::Row())},
                        {"mediator_address", mediator_address_}});
}

bool CreditModeSweepJob::update() {
  try {
    // Gives true only when the write returns without throwing; any std::exception from it is
    // logged and gives false.
    vantor_client_.prepay_enabled_write(util::row_text(meter_["serial"]), false);
    log_.info("prepay disabled");
    return true;
  } catch (const mediator::MediatorClientException& e) {
    log_.error("Mediator client failure", failure_fields(e));
  } catch (const std::exception& e) {
    log_.error("Unknown failure during prepay_enabled flag disable", failure_fields(e));
  }
  return false;
}

CreditModeSweepSettings CreditModeSweepSettings::from_env() {
  // Only FLOWS_ROLE_KEY is required here.
  return {ServiceSettings::read({.keys = {"FLOWS_ROLE_KEY"}})};
}

CreditModeSweepAllJob::CreditModeSweepAllJob(CreditModeSweepSettings settings, std::optional<std::string> esco,
                                             RunOptions run)
    : settings_(std::move(settings)), run_(std::move(run)) {
  log_ = logger().bind({{"esco", esco ? util::Row(*esco) : util::Row(nullptr)}});
  check_environment(log_, environment_checks("credit_mode_sweep"));
  esco_ = std::move(esco);
  flows_supabase_ = settings_.operator_client();
  settings_.mediator();
}

void CreditModeSweepAllJob::run() {
  log_.info("Starting credit_mode_sweep job...");
  // Without a code there is nothing to look up: a sweep never covers the
  // whole fleet.
  std::string code = esco_.value_or("");
  // An absent or empty ESCO skips the lookup and takes the error path below, logging an empty
  // code.
  auto escos = code.empty() ? std::vector<util::Row>{} : find_escos(*flows_supabase_, code);
  if (escos.empty()) {
    log_.error("no esco found for " + code);
    throw util::ExitRequest{util::exit_status::kNothingToSweep};
  }
  // When the lookup returns several ESCOs, only the first one's id is used.
  auto q =
      flows_supabase_->table("meter_registry").select("*").eq("esco", escos.front()["id"]).eq("prepay_enabled", true);
  // Each excluded hardware adds its own not-equal filter, so all of them are left out.
  for (const auto& hw : kSweepExcludedHardware) q.neq("hardware", hw);
  auto meters = util::as_list(q.execute());
  if (meters.empty()) {
    log_.error("No meter found to disable");
    throw util::ExitRequest{util::exit_status::kNothingToSweep};
  }
  log_.info("Processing " + std::to_string(meters.size()) + " meters");
  auto serial_of = [](const util::Row& m) { return util::row_text(m.value("serial", util::Row())); };
  // An escaped error is logged and counted for its meter, never fatal.
  auto done = run_units(
      std::move(meters),
      {log_, run_, kPoolSize, /*progress=*/false,
       [this](const std::exception& e) { log_.error(std::string("Error processing meter: ") + e.what()); }},
      serial_of, [&](const util::Row& m) { return "switch prepayment off on meter " + serial_of(m); },
      [this](const util::Row& m) { return run_job(m); });
  if (done.dry_run) return;
  log_.info("Finished credit_mode_sweep job. Success: " + std::to_string(done.succeeded) + "/" +
            std::to_string(done.items));
}

bool CreditModeSweepAllJob::run_job(const util::Row& meter_row) {
  log_.info("run_job for meter_row " + util::json_text(meter_row));
  std::string meter_id = util::row_text(meter_row.value("id", util::Row()));
  std::string serial = util::row_text(meter_row.value("serial", util::Row()));
  try {
    // Every meter goes to the same mediator_server address from settings, not to a per-meter
    // container.
    log_.info("run_job",
              {{"meter_id", meter_id}, {"serial", serial}, {"mediator_address", *settings_.mediator_server}});
    CreditModeSweepJob job(meter_row, *settings_.mediator_server, *flows_supabase_);
    return job.update();
  } catch (const std::exception& e) {
    log_.error("Failure occurred sweeping meter " + meter_id, failure_fields(e));
    return false;
  }
}

}  // namespace meterops::jobs
