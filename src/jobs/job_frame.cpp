#include "jobs/job_frame.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "jobs/run_metrics.hpp"
#include "jobs/run_outcome.hpp"
#include "jobs/run_stop.hpp"
#include "engine/fiber.hpp"
#include "mediator/call_queue.hpp"
#include "mediator/channel.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "util/errors.hpp"
#include "util/meters.hpp"
#include "engine/outage.hpp"
#include "util/program.hpp"
#include "util/program_facts.hpp"
#include "util/settings.hpp"
#include "engine/worker_pool.hpp"

namespace meterops::jobs {

std::vector<EnvCheck> environment_checks(const std::string& program) {
  std::vector<EnvCheck> checks;
  for (const auto* setting : util::missing_setting_checks(util::program_facts(program))) {
    const auto& names = setting->names;
    std::string message = names.size() == 1 ? "Environment variable " + names[0] + " not set."
                                            : "Environment variables " + names[0] + " and " + names[1] + " not set.";
    checks.push_back({names, std::move(message), setting->missing_status});
  }
  return checks;
}

ServiceSettings ServiceSettings::read(const ServiceUse& use) {
  util::load_database_settings();
  mediator::load_client_settings(use.mediator_server);
  util::load_meter_settings();
  if (use.platform) orchestrate::load_platform_settings();
  load_metrics_settings();
  load_outage_limit();
  // Only the keys it sends: a settings file shared by every job may hold others.
  util::env_key("SUPABASE_ANON_KEY");
  for (const char* name : use.keys) util::env_key(name);
  return {util::env_text("SUPABASE_URL"), util::env_text("SUPABASE_ANON_KEY"), util::env_text("FLOWS_ROLE_KEY"),
          util::env_text("PUBLIC_BACKEND_ROLE_KEY"),
          use.mediator_server ? util::env_text("MEDIATOR_SERVER") : std::nullopt};
}

util::DatabasePlan ServiceSettings::database_plan() const {
  return util::plan_database(required_setting(supabase_url, "SUPABASE_URL"));
}

util::Client ServiceSettings::operator_client(const util::DatabasePlan& plan) const {
  return util::supa_client(plan, required_setting(supabase_key, "SUPABASE_ANON_KEY"),
                           required_setting(flows_role_key, "FLOWS_ROLE_KEY"));
}

util::Client ServiceSettings::operator_client() const {
  return util::supa_client(required_setting(supabase_url, "SUPABASE_URL"),
                           required_setting(supabase_key, "SUPABASE_ANON_KEY"),
                           required_setting(flows_role_key, "FLOWS_ROLE_KEY"));
}

util::Client ServiceSettings::backend_client() const {
  return util::supa_client(required_setting(supabase_url, "SUPABASE_URL"),
                           required_setting(supabase_key, "SUPABASE_ANON_KEY"),
                           required_setting(public_backend_role_key, "PUBLIC_BACKEND_ROLE_KEY"), "homeportal");
}

const std::string& ServiceSettings::mediator() const { return required_setting(mediator_server, "MEDIATOR_SERVER"); }

const std::string& required_setting(const std::optional<std::string>& value, const char* variable) {
  if (!value) throw util::GeneralError(std::string("the job's settings lack ") + variable);
  return *value;
}

void check_environment(const util::Logger& log, const std::vector<EnvCheck>& checks) {
  for (const auto& check : checks) {
    for (const auto& var : check.variables) {
      if (!util::env_text(var.c_str())) {
        log.error(check.message);
        throw util::ExitRequest{check.status};
      }
    }
  }
  raise_pending_setting_error();
}

std::string literal_ilike_pattern(const std::string& code) {
  if (code.find('*') != std::string::npos) {
    throw util::UsageError("an ESCO code may not contain '*': " + code);
  }
  std::string out;
  out.reserve(code.size() + 4);
  for (char c : code) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<util::Row> find_escos(const util::Client& db, const std::string& code, const std::string& columns) {
  auto rows = util::as_list(db.table("escos").select(columns).ilike("code", literal_ilike_pattern(code)).execute());
  // The run's metrics carry the code as stored, whatever case it was given in.
  if (!rows.empty() && rows.front().is_object() && rows.front().value("code", util::Row()).is_string()) {
    run_tally().set_esco_code(rows.front()["code"].get<std::string>());
  }
  return rows;
}

namespace detail {

UnitsDone run_unit_loop(std::size_t count, const UnitLoop& loop,
                        const std::function<std::string(std::size_t)>& describe,
                        const std::function<UnitOutcome(std::size_t)>& work,
                        const std::function<std::string(std::size_t)>& key) {
  // A job without missing-setting checks must not run with a shard setting
  // that was refused.
  raise_pending_setting_error();
  UnitsDone done;
  done.items = count;
  auto& tally = run_tally();
  if (key) {
    for (std::size_t i = 0; i < count; ++i) tally.add_keyed_item(key(i));
  } else {
    tally.add_items(count);
  }
  auto note = [&](std::size_t i, RunTally::Outcome outcome) {
    if (key) tally.note_outcome(key(i), outcome);
  };
  if (loop.run.dry_run) {
    done.dry_run = true;
    for (std::size_t i = 0; i < count; ++i) {
      report_dry_run(loop.log, describe(i));
      note(i, RunTally::Outcome::skipped);
    }
    done.results.assign(count, false);
    return done;
  }
  if (count == 0) return done;
  set_outage_stop(false);
  std::optional<util::ProgressReporter> progress;
  if (loop.progress && count > 1) progress.emplace(loop.log, count);
  std::vector<char> ok(count, 0);
  std::vector<std::pair<std::size_t, std::exception_ptr>> escaped;
  std::mutex escaped_mu;
  // An outage: this many units in a row failed without reaching the
  // database or the mediator; meters failing one by one never add up to one.
  const std::size_t outage_limit = load_outage_limit();
  std::mutex outage_mu;
  std::size_t in_a_row = 0;
  std::atomic<bool> outage{false};
  util::Unreachable outage_of = util::Unreachable::none;  // guarded by outage_mu
  std::size_t unreachable_units = 0;                      // guarded by outage_mu
  std::size_t unreachable_by[4] = {0, 0, 0, 0};           // by util::Unreachable, guarded by outage_mu
  std::atomic<std::size_t> started{0};
  // Each worker takes the next unit in order until none is left (or the run
  // stops): no task or future per unit, so 100,000 meters cost no more
  // bookkeeping than 30.
  std::atomic<std::size_t> next{0};
  // No more workers than units: a pool of 30 for 3 top-ups starts 3.
  const std::size_t workers = std::clamp<std::size_t>(loop.workers, 1, count);
  util::FiberRunOptions fibers;
  fibers.threads = loop.fiber_threads;
  fibers.fibers = workers;
  fibers.blocking_threads = loop.blocking_threads;
  fibers.gather = loop.gather;
  // The run's mediator calls complete on a queue of its own, ended with the
  // run; under a fiber run's load it gathers as the fibers' threads do.
  mediator::CallQueue calls(loop.fiber_threads > 0 ? util::gather_window(fibers) : std::chrono::microseconds(0));
  auto worker = [&] {
    mediator::CallQueue::Use use(calls);
    for (;;) {
      if (stop_requested() || outage.load()) return;
      std::size_t i = next++;
      if (i >= count) return;
      ++started;
      units_started();
      util::take_unreachable();
      bool left = false;
      try {
        UnitOutcome result = work(i);
        ok[i] = result == UnitOutcome::succeeded;
        left = result == UnitOutcome::not_started;
        if (left) {
          tally.not_started(1);
          note(i, RunTally::Outcome::skipped);
        } else {
          ok[i] ? tally.succeeded() : tally.failed();
          note(i, ok[i] ? RunTally::Outcome::succeeded : RunTally::Outcome::failed);
        }
      } catch (...) {
        std::lock_guard lock(escaped_mu);
        escaped.emplace_back(i, std::current_exception());
      }
      util::Unreachable unreachable = util::take_unreachable();
      units_ended();
      if (!left) {
        tally.unit_ran();  // a unit the stop left whole did not run
        std::lock_guard lock(outage_mu);
        if (!ok[i] && unreachable != util::Unreachable::none) {
          run_tally().unit_unreachable(unreachable);
          ++unreachable_units;
          ++unreachable_by[static_cast<std::size_t>(unreachable) % std::size(unreachable_by)];
          if (++in_a_row >= outage_limit && !outage.exchange(true)) {
            outage_of = unreachable;
            set_outage_stop(true);
            loop.log.error("Stopping: " + std::to_string(in_a_row) + " units in a row could not reach the " +
                           util::unreachable_name(unreachable));
          }
        } else {
          in_a_row = 0;
        }
      }
      if (progress) progress->unit_done();
    }
  };
  if (loop.fiber_threads > 0) {
    util::run_fibers(fibers, worker);  // returns once every unit started has ended
  } else {
    util::WorkerPool pool(workers);
    for (std::size_t t = 0; t < workers; ++t) pool.submit(worker);
  }  // joins: every unit started has ended here
  std::size_t not_started = count - std::min(count, started.load());
  if (not_started > 0) tally.not_started(not_started);
  // Errors that would end the run, escaped from units all of which failed
  // without reaching a service, are that outage, not faults of their own:
  // the run ends as one. (Without escapes the run as a whole is judged at
  // its end, fleet_program_main.)
  const bool all_unreachable = started.load() > 0 && unreachable_units == started.load();
  const bool escaped_outage = !escaped.empty() && !loop.on_escaped && all_unreachable && !outage.load();
  bool ending = stop_requested() || outage.load() || escaped_outage;
  std::sort(escaped.begin(), escaped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, error] : escaped) {
    if (!loop.on_escaped && !ending) std::rethrow_exception(error);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (loop.on_escaped) {
        loop.on_escaped(e);
      } else {
        loop.log.error("Unit failed", {{"error", util::describe_exception(e)}});
      }
      tally.failed();
      note(index, RunTally::Outcome::failed);
    }
  }
  if (stop_requested()) throw util::ExitRequest{stop_status()};
  if (outage.load()) {
    run_tally().set_outage(outage_of);
    throw util::ExitRequest{util::exit_status::kFailed};
  }
  if (escaped_outage) {
    std::size_t named = 1;
    for (std::size_t s = 2; s < std::size(unreachable_by); ++s) {
      if (unreachable_by[s] > unreachable_by[named]) named = s;
    }
    report_outage_of_all(loop.log, started.load(), static_cast<util::Unreachable>(named));
    throw util::ExitRequest{util::exit_status::kFailed};
  }
  done.results.assign(ok.begin(), ok.end());
  done.succeeded = static_cast<std::size_t>(std::count(ok.begin(), ok.end(), 1));
  return done;
}

}  // namespace detail

}  // namespace meterops::jobs
