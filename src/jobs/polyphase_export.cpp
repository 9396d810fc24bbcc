/*
 * Exports a meter's polyphase interval series day by day. The constructor checks the serial,
 * creates the output folder, reads the database settings through util::load_config, looks the
 * meter up by serial and builds the mediator client. fetch_intervals then asks the mediator for
 * each day of the range and names one CSV file per day. Each day is one run tally item: it counts
 * as succeeded when its fetch returns and as failed when an error ends the export during it.
 * services() applies the same setting checks without building any client.
 */
#include "jobs/polyphase_export.hpp"

#include <filesystem>

#include "jobs/run_outcome.hpp"
#include "profile_logs/replicas/replica_missing_file_utils.hpp"
#include "jobs/util.hpp"
#include "util/config.hpp"
#include "util/errors.hpp"

namespace meterops::jobs {

namespace {

METEROPS_MODULE_LOGGER("jobs.polyphase_export")

std::chrono::sys_days parse_date(const std::string& text) {
  // YYYY-MM-DD, month and day of one or two digits, the whole text.
  if (auto d = profile_logs::replicas::parse_date(text)) return *d;
  throw util::ValueError("time data '" + text + "' does not match format '%Y-%m-%d'");
}

// An absent key and a key holding no value both read as the shared empty string, so callers test
// empty() for both cases; the reference stays valid only while config lives.
const std::string& setting(const std::map<std::string, std::optional<std::string>>& config, const char* key) {
  static const std::string empty;
  auto it = config.find(key);
  return it != config.end() && it->second ? *it->second : empty;
}

void check_database_settings(const std::map<std::string, std::optional<std::string>>& config) {
  // All three are required because the database client is built with the access token.
  if (setting(config, "supabase_url").empty() || setting(config, "supabase_anon_key").empty() ||
      setting(config, "supabase_access_token").empty()) {
    throw util::GeneralError("SUPABASE_URL, SUPABASE_ANON_KEY and/or SUPABASE_ACCESS_TOKEN not set");
  }
}

const std::string& checked_mediator_server(const std::map<std::string, std::optional<std::string>>& config) {
  const std::string& mediator_server = setting(config, "mediator_server");
  if (mediator_server.empty()) throw util::GeneralError("MEDIATOR_SERVER environment variable not set");
  return mediator_server;
}

}  // namespace

PolyphaseServices PolyphaseExportJob::services() {
  auto config = util::load_config();
  check_database_settings(config);
  // Members are initialized left to right and copied while config is alive; the database check
  // comes first, so when both are absent, the missing database setting is the error reported.
  return {setting(config, "supabase_url"), setting(config, "supabase_anon_key"),
          setting(config, "supabase_access_token"), checked_mediator_server(config)};
}

PolyphaseExportJob::PolyphaseExportJob(PolyphaseExportOptions options) : o_(std::move(options)) {
  // The serial becomes part of file names: never let it leave the folder.
  if (o_.serial.empty() || o_.serial.find('/') != std::string::npos || o_.serial.find('\\') != std::string::npos ||
      o_.serial.find("..") != std::string::npos || o_.serial.find('\0') != std::string::npos) {
    throw util::ValueError("serial '" + o_.serial + "' cannot be used in a file name");
  }
  // The folder is created before any setting is checked, so it stays in place even when the
  // settings or the meter lookup then fail.
  std::filesystem::create_directories(o_.folder);
  auto config = util::load_config();
  check_database_settings(config);
  supabase_ = util::supa_client(setting(config, "supabase_url"), setting(config, "supabase_anon_key"),
                                setting(config, "supabase_access_token"));
  auto response = supabase_->table("meter_registry").select("id,esco").eq("serial", o_.serial).execute();
  if (util::as_list(response).empty()) throw util::GeneralError("meter " + o_.serial + " not found");
  // The id stays a Row, as the database gave it, and is used only in the bound log fields.
  util::Row meter_id = util::as_first_item(response)["id"];
  const std::string& mediator_server = checked_mediator_server(config);
  vantor_client_ = std::make_unique<mediator::VantorMediatorAPI>(mediator_server, util::Level::info);
  log_ = logger().bind({{"serial", o_.serial}, {"meter_id", meter_id}, {"mediator_address", mediator_server}});
}

std::vector<std::string> PolyphaseExportJob::_generate_date_range() const {
  // A single --day takes precedence over a range and is returned unparsed; _parse_day checks it
  // later, inside the loop.
  if (o_.day) return {*o_.day};
  if (o_.start_day && o_.end_day) {
    auto start = parse_date(*o_.start_day);
    auto end = parse_date(*o_.end_day);
    if (start > end) throw util::ValueError("start_day must be before or equal to end_day");
    std::vector<std::string> out;
    // Both ends are included: a start equal to the end gives one day, and a start three days
    // before the end gives four.
    for (auto d = start; d <= end; d += std::chrono::days{1}) out.push_back(profile_logs::replicas::format_date(d));
    return out;
  }
  throw util::ValueError("Either --day or both --start-day and --end-day must be provided");
}

vantor::codec::DateTime PolyphaseExportJob::_parse_day(const std::string& day_str) {
  return vantor::codec::DateTime(parse_date(day_str));
}

std::string PolyphaseExportJob::_generate_csv_filename(const std::string& day) const {
  return (std::filesystem::path(o_.folder) / (o_.serial + "_" + day + "_intervals.csv")).string();
}

void PolyphaseExportJob::fetch_intervals() {
  bool day_started = false;
  // The day under way when a failure ends the export counts as failed.
  struct FailedDay {
    bool& started;
    // Runs on every exit from fetch_intervals; started is true then only when an exception left a
    // day between add_items and succeeded, so that day is tallied failed as the rethrow leaves the
    // function.
    ~FailedDay() {
      if (started) run_tally().failed();
    }
  } failed_day{day_started};
  try {
    for (const auto& day : _generate_date_range()) {
      auto day_dt = _parse_day(day);
      std::string csv = _generate_csv_filename(day);
      log_.info("Fetching polyphase_series", {{"day", day}, {"csv_file", csv}});
      run_tally().add_items(1);
      day_started = true;
      // The request's day is re-formatted from the parsed date, while the file name keeps the text
      // as the loop received it.
      mediator::PolyphaseSeriesRequest req{
          profile_logs::replicas::format_date(std::chrono::floor<std::chrono::days>(day_dt)), std::nullopt,
          std::nullopt, csv, o_.include_statuses};
      auto result = vantor_client_->polyphase_series(o_.serial, req);
      log_.info("Successfully fetched polyphase_series",
                {{"day", day}, {"csv_file", csv}, {"interval_count", result.intervals.size()}});
      run_tally().succeeded();
      day_started = false;
    }
  } catch (const mediator::MediatorClientException& e) {
    log_.error("Mediator client failure", failure_fields(e));
    throw;
  } catch (const util::ValueError& e) {
    log_.error("Invalid date format or range", {{"error", util::describe_exception(e)}});
    throw;
  } catch (const std::exception& e) {
    log_.error("Unknown failure during polyphase_series fetch", failure_fields(e));
    throw;
  }
}

}  // namespace meterops::jobs
