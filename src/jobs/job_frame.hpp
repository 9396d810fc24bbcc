// What every fleet job shares, so no job writes it again: the service
// settings and the clients built from them, the ordered environment check,
// the literal ESCO lookup, and the run loop (shard, tally, dry run, worker
// pool, success count). A job supplies its own settings, queries, per-unit
// work and messages.
//
//   auto done = jobs::run_units(std::move(meters), {log_, run_, workers}, serial_of,
//                               [](const Meter& m) { return "sync meter " + m.serial; },
//                               [&](const Meter& m) { return sync(m); });
//   if (!done.dry_run) log_.info("Finished. Success: " + std::to_string(done.succeeded));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "jobs/run_options.hpp"
#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// One line of a job's environment check: when any of `variables` is unset or
// empty, log `message` at error level and end the program with `status`.
struct EnvCheck {
  std::vector<std::string> variables;
  std::string message;
  int status;
};

// Runs the checks in order; the first failing one logs its message and
// throws util::ExitRequest{status}. Then a malformed setting whose report
// waited for these checks (raise_pending_setting_error).
void check_environment(const util::Logger& log, const std::vector<EnvCheck>& checks);

// "['a', 'b']": the bracketed list of the jobs' log lines.
template <class Range>
std::string quoted_list(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", '" : "'") + std::string(item) + "'";
  return out + "]";
}

// The rows of a program's environment check: its settings whose absence
// has a status of its own in its facts (util/program_facts), in the order of
// those statuses. Two variables read together are one row ("Environment
// variables SUPABASE_URL and SUPABASE_ANON_KEY not set."), one variable its
// own ("Environment variable NAME not set.").
std::vector<EnvCheck> environment_checks(const std::string& program);

// MAX_PARALLEL_JOBS of every job: 1 to this.
inline constexpr std::int64_t kMaxParallelJobs = 100'000;

// What a program takes from the shared settings; it checks only those.
struct ServiceUse {
  // The keys it sends besides SUPABASE_ANON_KEY: "FLOWS_ROLE_KEY",
  // "PUBLIC_BACKEND_ROLE_KEY", "SUPABASE_ACCESS_TOKEN".
  std::vector<const char*> keys{};
  // The machines platform settings too.
  bool platform = false;
  // false for a job that finds its mediators by name and never reads
  // MEDIATOR_SERVER.
  bool mediator_server = true;
};

// The services every fleet job talks to, read and checked at start. Each
// job's settings struct derives from it, so no job can skip the checks: a
// malformed value of the database client, the mediator clients, the meter
// families, the metrics outputs or (with `platform`) the machines platform is
// a ValueError naming the variable, and so is a key the program sends that
// holds a control character (never quoting it).
struct ServiceSettings {
  std::optional<std::string> supabase_url;             // SUPABASE_URL
  std::optional<std::string> supabase_key;             // SUPABASE_ANON_KEY
  std::optional<std::string> flows_role_key;           // FLOWS_ROLE_KEY
  std::optional<std::string> public_backend_role_key;  // PUBLIC_BACKEND_ROLE_KEY
  std::optional<std::string> mediator_server;          // MEDIATOR_SERVER

  static ServiceSettings read(const ServiceUse& use);

  // The operator client (FLOWS_ROLE_KEY, default schema) and the
  // customer-backend client (PUBLIC_BACKEND_ROLE_KEY, schema "homeportal").
  // A setting the environment check should have required is a GeneralError
  // naming it.
  util::Client operator_client() const;
  util::Client backend_client() const;
  // SUPABASE_URL read and checked (util::plan_database; ValueError as
  // supa_client gives it), for a job that builds a client per unit: each
  // comes from operator_client(plan) without checking the URL again.
  util::DatabasePlan database_plan() const;
  util::Client operator_client(const util::DatabasePlan& plan) const;
  // MEDIATOR_SERVER, or a GeneralError naming it.
  const std::string& mediator() const;
};

// A setting the job's environment check has required. A job given a settings
// value without it (a caller that built the settings by hand) gets a
// GeneralError naming the variable.
const std::string& required_setting(const std::optional<std::string>& value, const char* variable);

// The pattern that matches `code` literally under ILIKE: "%", "_" and "\"
// are escaped. A code holding "*" (a wildcard of the REST interface that
// cannot be escaped there) is refused with util::UsageError.
std::string literal_ilike_pattern(const std::string& code);

// The ESCO rows whose code equals `code` regardless of letter case (matched
// literally, never as a pattern), as `select` gives them; `columns` is the
// select text (the id, and the code as stored for the run's metrics). The
// first row's code becomes the run's ESCO code (RunTally::esco_code).
std::vector<util::Row> find_escos(const util::Client& db, const std::string& code,
                                  const std::string& columns = "id,code");

// How run_units runs a job's units.
struct UnitLoop {
  const util::Logger& log;  // the job's bound logger
  const RunOptions& run;    // shard and dry run
  std::size_t workers = 1;  // units at once
  bool progress = true;     // "Progress" lines while a long run goes on
  // Unset: an error that escapes a unit is kept and re-thrown once every unit
  // has ended (the first in item order). Set: each escaped error is handed
  // here, in item order, and its unit counts as failed.
  std::function<void(const std::exception&)> on_escaped = nullptr;
  // 0: a thread per unit in flight. Otherwise the units in flight are fibers
  // on this many threads (util/fiber), their database requests waiting on
  // `blocking_threads` threads.
  std::size_t fiber_threads = 0;
  std::size_t blocking_threads = 1;
  // Fibers only: util::FiberRunOptions::gather.
  std::chrono::microseconds gather{0};
};

// How a unit ended, for a job whose unit can also end without doing
// anything (a stop came before its work began): not_started counts as the
// units the loop never started do. A unit returning bool says succeeded or
// failed.
enum class UnitOutcome { succeeded, failed, not_started };

// What run_units reports, for the job's own "Finished ..." line.
struct UnitsDone {
  std::size_t items = 0;      // the units of this run (after the shard)
  std::size_t succeeded = 0;  // units that returned true
  bool dry_run = false;       // nothing ran: each unit was only described
  std::vector<bool> results;  // per unit, in item order; false for an escaped error
};

namespace detail {
// `key`, when set, names each unit for RunTally::add_keyed_item.
UnitsDone run_unit_loop(std::size_t count, const UnitLoop& loop,
                        const std::function<std::string(std::size_t)>& describe,
                        const std::function<UnitOutcome(std::size_t)>& work,
                        const std::function<std::string(std::size_t)>& key = nullptr);

// A unit's work returns a UnitOutcome, or a bool for succeeded or failed.
template <class Work, class T>
UnitOutcome unit_outcome(Work& work, T& item) {
  if constexpr (std::is_same_v<std::invoke_result_t<Work&, T&>, UnitOutcome>) {
    return work(item);
  } else {
    return work(item) ? UnitOutcome::succeeded : UnitOutcome::failed;
  }
}
}  // namespace detail

// The run loop of every fleet job: keeps the shard's items (logging "shard
// I/N keeps K of M"), adds them to the run tally, and then either answers the
// dry run ("dry run: would <describe(item)>", one skipped unit each) or runs
// `work(item)` for every item, `loop.workers` at a time, counting each true
// as succeeded and each false as failed (or as its UnitOutcome says).
// Outages (util/outage) end the run with ExitRequest{1}: OUTAGE_LIMIT units
// in a row that could not reach a service, or escaped errors (without
// `on_escaped`) when every unit that ran failed that way. Every unit's
// verdict goes to the run tally, which judges the whole run at its end
// (RunTally::every_unit_unreachable).
template <class T, class SerialOf, class Describe, class Work>
UnitsDone run_units(std::vector<T> items, const UnitLoop& loop, SerialOf&& serial_of, Describe&& describe,
                    Work&& work) {
  items = keep_shard(std::move(items), loop.run.shard, serial_of, loop.log);
  items.shrink_to_fit();
  return detail::run_unit_loop(
      items.size(), loop, [&](std::size_t i) -> std::string { return describe(items[i]); },
      [&](std::size_t i) { return detail::unit_outcome(work, items[i]); });
}

// run_units for a run of several passes that may take a unit again (the
// token job's retry pass): `key_of(item)` names the unit, so the run tally
// counts it once, with the outcome of its last pass. UnitsDone still counts
// this pass alone.
template <class T, class SerialOf, class Describe, class Work, class KeyOf>
UnitsDone run_units(std::vector<T> items, const UnitLoop& loop, SerialOf&& serial_of, Describe&& describe, Work&& work,
                    KeyOf&& key_of) {
  items = keep_shard(std::move(items), loop.run.shard, serial_of, loop.log);
  items.shrink_to_fit();
  return detail::run_unit_loop(
      items.size(), loop, [&](std::size_t i) -> std::string { return describe(items[i]); },
      [&](std::size_t i) { return detail::unit_outcome(work, items[i]); },
      [&](std::size_t i) -> std::string { return key_of(items[i]); });
}

}  // namespace meterops::jobs
