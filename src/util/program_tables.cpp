#include "util/program_tables.hpp"

#include <stdexcept>

namespace meterops::util {

namespace {

constexpr DbClient kOperator = DbClient::operator_client;
constexpr DbClient kBackend = DbClient::backend_client;
constexpr Access kRead = Access::read;
constexpr Access kInsert = Access::insert;
constexpr Access kUpdate = Access::update;

std::vector<ProgramServices> build() {
  return {
      {"fleet_sync",
       {
           {kOperator, "escos", kRead, {"id", "code"}},
           {kOperator,
            "meter_registry",
            kRead,
            {"id", "serial", "esco", "mode", "ip_address", "hardware", "firmware_version"}},
           {kOperator, "meter_registry", kUpdate, {"hardware", "firmware_version", "prepay_enabled"}},
           // Selected whole ("*"); these are the columns it goes by.
           {kOperator, "meter_metrics", kRead, {"name", "run_frequency", "enabled"}, true},
           {kOperator, "meter_readings", kInsert, {"meter_id", "metric", "value", "read_at"}},
           {kOperator, "meter_readings", kUpdate, {"value", "read_at"}},
           {kOperator, "meter_event_log", kRead, {"meter_id", "timestamp", "event_type", "event_set"}},
           {kOperator, "meter_event_log", kInsert, {"meter_id", "timestamp", "event_type", "event_set"}},
       },
       true},
      {"token_dispatch_batch",
       {
           {kBackend, "escos", kRead, {"id", "code"}},
           {kBackend, "properties", kRead, {"esco", "supply_meter"}},
           {kBackend, "topups", kRead, {"id", "meter", "token", "status", "notes", "used_at"}},
           {kBackend, "topups", kUpdate, {"status", "notes", "used_at"}},
           {kBackend, "meters", kRead, {"id", "serial"}},
           {kOperator, "meter_registry", kRead, {"id", "serial", "mode"}, true},
       },
       true,
       true},
      {"credit_mode_sweep",
       {
           {kOperator, "escos", kRead, {"id", "code"}},
           {kOperator, "meter_registry", kRead, {"id", "serial", "esco", "prepay_enabled", "hardware"}, true},
       },
       true},
      {"wallet_floor_job",
       {
           {kBackend, "meters", kRead, {"id", "serial", "balance", "wallet"}},
           {kBackend, "wallets", kRead, {"id", "balance", "minimum_balance", "target_balance", "auto_topup"}},
       },
       true},
      {"polyphase_export", {{DbClient::access_token, "meter_registry", kRead, {"id", "esco", "serial"}}}, true},
      {"clock_drift_repair",
       {
           {kOperator, "meter_shadows", kRead, {"id", "clock_time_diff_seconds"}},
           {kOperator, "meter_shadows", kUpdate, {"clock_time_diff_seconds", "clock_time_diff_synced_at"}},
           {kOperator, "meter_registry", kRead, {"id", "serial", "mode", "esco"}},
           {kOperator, "escos", kRead, {"id", "code"}},
       },
       false,
       false,
       true},
      {"mediator_ctl", {}, false, false, true},
  };
}

}  // namespace

const std::vector<ProgramServices>& all_program_services() {
  static const std::vector<ProgramServices> services = build();
  return services;
}

const ProgramServices& program_services(std::string_view name) {
  for (const auto& p : all_program_services()) {
    if (p.name == name) return p;
  }
  throw std::out_of_range("no services listed for " + std::string(name));
}

std::string client_name(DbClient client) {
  switch (client) {
    case DbClient::operator_client:
      return "operator";
    case DbClient::backend_client:
      return "backend";
    case DbClient::access_token:
      return "access-token";
  }
  return "?";
}

std::string client_schema(DbClient client) { return client == DbClient::backend_client ? "homeportal" : "public"; }

std::string access_name(Access access) {
  switch (access) {
    case Access::read:
      return "read";
    case Access::insert:
      return "insert";
    case Access::update:
      return "update";
  }
  return "?";
}

std::string privilege_name(Access access) {
  switch (access) {
    case Access::read:
      return "SELECT";
    case Access::insert:
      return "INSERT";
    case Access::update:
      return "UPDATE";
  }
  return "?";
}

std::string describe(const TableUse& use) {
  std::string out = access_name(use.access) + " ";
  if (use.client == DbClient::backend_client) out += client_schema(use.client) + ".";
  out += use.table + "(";
  for (std::size_t i = 0; i < use.columns.size(); ++i) out += (i ? ", " : "") + use.columns[i];
  return out + (use.every_column ? ", *)" : ")");
}

}  // namespace meterops::util
