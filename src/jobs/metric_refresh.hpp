// Brings one meter's metrics up to date for one run frequency: every enabled
// meter_metrics row of the frequency names a syncer class, which runs for the
// meter; a failing metric is logged and the next one runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediator/api_core.hpp"
#include "sync/syncer_base.hpp"
#include "util/logging.hpp"
#include "util/supabase.hpp"

namespace meterops::jobs {

// The syncer class called exactly `name`, or none.
std::optional<sync::SyncerFactory> find_syncer_class(const std::string& name);

struct MetricRefreshOptions {
  std::string meter_id;
  std::string mediator_address = "0.0.0.0:50051";
  std::string supabase_url;
  std::string supabase_key;
  std::string flows_role_key;
  std::string run_frequency;
  bool use_cert_auth = false;  // accepted; the client is built from the address alone
};

class MetricRefreshJob {
 public:
  // Looks the meter's serial up; GeneralError "meter <id> not found".
  explicit MetricRefreshJob(const MetricRefreshOptions& options);
  // The same with supabase_url and mediator_address as a run checked them
  // once for all its meters: the clients are made from these (from the text
  // where one is absent), nothing is checked again.
  MetricRefreshJob(const MetricRefreshOptions& options, const std::optional<util::DatabasePlan>& database,
                   const std::optional<mediator::CheckedAddress>& mediator);

  // True when no metric failed; the names of the failed ones are kept. Once
  // the run is stopping (jobs::run_stopping: a stop signal or an outage) the
  // remaining metrics are not started; their names are kept too.
  bool sync();
  const std::vector<std::string>& failed_metrics() const { return failed_metrics_; }
  // The enabled syncers of the run frequency: those sync() tried and those
  // it left unstarted.
  const std::vector<std::string>& enabled_metrics() const { return enabled_metrics_; }
  const std::vector<std::string>& not_started_metrics() const { return not_started_metrics_; }
  // The run was stopping before sync() began any metric: it did nothing (the
  // metric list is not even read once the stop has come).
  bool nothing_started() const { return nothing_started_; }

  const std::string& serial() const { return serial_; }

 private:
  MetricRefreshOptions options_;
  util::Client supabase_;
  std::string serial_;
  std::unique_ptr<mediator::VantorMediatorAPI> vantor_client_;
  util::Logger log_;
  std::vector<std::string> failed_metrics_;
  std::vector<std::string> enabled_metrics_;
  std::vector<std::string> not_started_metrics_;
  bool nothing_started_ = false;
};

}  // namespace meterops::jobs
