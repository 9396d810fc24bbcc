/*
 * Builds one meter's clients from its options and resolves the meter's serial at construction;
 * sync() then reads the enabled meter_metrics rows of the run frequency and runs each row's syncer
 * in turn. find_syncer_class maps a row's name to a factory, which gets the database client, the
 * mediator client, the meter id and the serial. Failed, enabled and unstarted names build up in
 * the job's vectors. A stop seen by run_stopping halts the loop before the next metric.
 */
#include "jobs/metric_refresh.hpp"

#include "jobs/run_stop.hpp"
#include "jobs/util.hpp"
#include "util/errors.hpp"

namespace meterops::jobs {

namespace {
METEROPS_MODULE_LOGGER("jobs.metric_refresh")
}  // namespace

// A name registered more than once counts as none, just as an unknown name does.
std::optional<sync::SyncerFactory> find_syncer_class(const std::string& name) {
  std::optional<sync::SyncerFactory> found;
  int matches = 0;
  for (const auto& [class_name, factory] : sync::syncer_classes()) {
    if (class_name == name) {
      found = factory;
      ++matches;
    }
  }
  return matches == 1 ? found : std::nullopt;
}

MetricRefreshJob::MetricRefreshJob(const MetricRefreshOptions& options)
    : MetricRefreshJob(options, std::nullopt, std::nullopt) {}

// With a DatabasePlan the client is built without checking the URL again; otherwise supa_client
// checks supabase_url itself.
MetricRefreshJob::MetricRefreshJob(const MetricRefreshOptions& options,
                                   const std::optional<util::DatabasePlan>& database,
                                   const std::optional<mediator::CheckedAddress>& mediator)
    : options_(options),
      supabase_(database ? util::supa_client(*database, options.supabase_key, options.flows_role_key)
                         : util::supa_client(options.supabase_url, options.supabase_key, options.flows_role_key)) {
  auto response = supabase_.table("meter_registry").select("serial").eq("id", options_.meter_id).execute();
  // An answer that is not an array, or an empty array, means no meter has that id.
  if (!response.data.is_array() || response.data.empty()) {
    throw util::GeneralError("meter " + options_.meter_id + " not found");
  }
  const auto& serial = response.data.front()["serial"];
  if (!serial.is_string()) throw util::GeneralError("meter " + options_.meter_id + " has no serial");
  serial_ = serial.get<std::string>();
  // A CheckedAddress from the run is used as it is; otherwise the mediator client is built from
  // options_.mediator_address.
  vantor_client_ = mediator
                       ? std::make_unique<mediator::VantorMediatorAPI>(*mediator, util::Level::info)
                       : std::make_unique<mediator::VantorMediatorAPI>(options_.mediator_address, util::Level::info);
  log_ = logger().bind(
      {{"serial", serial_}, {"meter_id", options_.meter_id}, {"mediator_address", options_.mediator_address}});
}

bool MetricRefreshJob::sync() {
  // A stop already under way returns true without reading the metric list, so the unit is not
  // counted as failed; nothing_started_ tells the caller it did nothing.
  if (run_stopping()) {
    nothing_started_ = true;
    return true;
  }
  std::vector<util::Row> rows;
  try {
    rows = util::as_list(supabase_.table("meter_metrics")
                             .select("*")
                             .eq("enabled", true)
                             .eq("run_frequency", options_.run_frequency)
                             .execute());
  } catch (const util::ConnectError& e) {
    handle_supabase_faliure(log_, e);
    return false;
  }
  for (const auto& row : rows) {
    // A row whose name is missing or not a string gets the empty name, which finds no syncer, so
    // it is logged and counted as failed below.
    std::string name = row.value("name", util::Row()).is_string() ? row["name"].get<std::string>() : "";
    enabled_metrics_.push_back(name);
    // A run winding down ends its meters at the next metric: with the
    // database gone each one would only wait out its time-outs.
    if (!not_started_metrics_.empty() || run_stopping()) {
      not_started_metrics_.push_back(name);
      continue;
    }
    try {
      auto factory = find_syncer_class(name);
      if (!factory) throw util::LookupError("no syncer class named '" + name + "'");
      auto syncer = (*factory)(supabase_, *vantor_client_, options_.meter_id, serial_);
      syncer->sync();
    } catch (const std::exception& e) {
      log_.error("failure occurred syncing metric " + name, failure_fields(e));
      failed_metrics_.push_back(name);
    }
  }
  if (!not_started_metrics_.empty()) {
    log_.info("metrics not started: the run is stopping", {{"metrics", not_started_metrics_}});
    // True only when the stop came before the first metric: 3 rows with 3 unstarted sets it, 3
    // rows with 1 unstarted leaves it false.
    nothing_started_ = not_started_metrics_.size() == rows.size();
  }
  // Unstarted metrics do not make the result false.
  return failed_metrics_.empty();
}

}  // namespace meterops::jobs
