/*
 * Drives mediator machines on the platform through the API client. Reads (list, try_list,
 * find_by_metadata, list_once) turn platform machine maps into Containers through
 * machine_to_container. Writes (create, start, stop, destroy) go through _call_api_with_retry and
 * then drop the cached listing. find_by_metadata keeps one indexed list of the app under index_mu_
 * and lists again only after a miss once kRelistAfter has passed, so lookups from pool workers
 * share one platform call. Whole responses pass through redact_env before they are logged or
 * printed, and addresses come either from the private domain name or from a DNS A lookup.
 */
#include "orchestrate/adapter/machines_orchestrator.hpp"

#include <thread>

#include "orchestrate/adapter/dns.hpp"
#include "util/program_facts.hpp"
#include "util/errors.hpp"
#include "engine/outage.hpp"
#include "util/text.hpp"

namespace meterops::orchestrate {

using Json = nlohmann::ordered_json;

// Platform state words per container state; REMOVING is the platform's "destroying". try_list and
// destroy look words up here with at(), which throws std::out_of_range for a state not in the map.
const std::map<ContainerState, std::string> FLY_STATUS = {
    {ContainerState::STARTED, "started"},     {ContainerState::STARTING, "starting"},
    {ContainerState::STOPPED, "stopped"},     {ContainerState::STOPPING, "stopping"},
    {ContainerState::REMOVING, "destroying"}, {ContainerState::CREATED, "created"},
    {ContainerState::FAILED, "failed"},
};

// Built by inverting FLY_STATUS, which is defined earlier in this file and so is initialised
// first. Each word must be distinct, since a repeated word would keep only one state.
const std::map<std::string, ContainerState> CONTAINER_STATUS = [] {
  std::map<std::string, ContainerState> m;
  for (const auto& [state, word] : FLY_STATUS) m[word] = state;
  return m;
}();

namespace {

// Strings come back without their JSON quotes, so "started" compares and prints as started; any
// other value goes through util::json_text.
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : util::json_text(v); }

// Raises LookupError when `j` is not an object or lacks `key`; `what` names the place in the
// message, for example "machine m1 config".
const Json& at(const Json& j, const char* key, const std::string& what) {
  if (!j.is_object() || !j.contains(key)) throw util::LookupError(what + " has no \"" + key + "\"");
  return j[key];
}

}  // namespace

bool is_error_response(const Json& response) { return response.is_object() && response.contains("error"); }

// Captures key and value by copy so the predicate can outlive its arguments. A machine whose
// config or metadata is not an object, or whose value is not a string, never matches, so metadata
// {"meter_id": 7} fails for the value "7".
std::function<bool(const Json&)> metadata_filter_fn(const std::string& key, const std::string& value) {
  return [key, value](const Json& machine) {
    if (!machine.contains("config") || !machine["config"].is_object()) return false;
    const auto& config = machine["config"];
    if (!config.contains("metadata") || !config["metadata"].is_object()) return false;
    const auto& md = config["metadata"];
    return md.contains(key) && md[key].is_string() && md[key].get<std::string>() == value;
  };
}

// Takes the response by value and returns the copy, so the caller's map keeps its real values. It
// handles a single machine and an array of machines; every env value becomes "***" while the keys
// stay visible.
Json redact_env(Json response) {
  // The environment carries the proxy password and certificate keys.
  auto hide = [](Json& config) {
    if (config.is_object() && config.contains("env") && config["env"].is_object()) {
      for (auto& [k, v] : config["env"].items()) v = "***";
    }
  };
  if (response.is_object() && response.contains("config")) hide(response["config"]);
  if (response.is_array()) {
    for (auto& m : response) {
      if (m.is_object() && m.contains("config")) hide(m["config"]);
    }
  }
  return response;
}

MachinesOrchestrator::MachinesOrchestrator(std::shared_ptr<API> api, std::string dns_server, std::string image,
                                           std::optional<std::string> app_name, std::optional<std::string> serial,
                                           std::optional<bool> use_private_address, std::optional<std::string> region,
                                           MachinesSettings settings)
    : api_(std::move(api)),
      dns_server_(std::move(dns_server)),
      image_(std::move(image)),
      fly_app_(std::move(app_name)),
      serial_(std::move(serial)),
      region_(region.value_or(FLY_REGION_DEFAULT)),
      use_private_address_(use_private_address.value_or(true)),
      settings_(std::move(settings)),
      sleep_([](std::chrono::seconds s) { std::this_thread::sleep_for(s); }),
      logger_(util::get_logger("orchestrate.adapter.machines_orchestrator", __FILE__)) {}

MachinesOrchestrator::MachinesOrchestrator(const std::string& api_token, std::string dns_server, std::string image,
                                           std::optional<std::string> app_name, std::optional<std::string> serial,
                                           std::optional<bool> use_private_address, std::optional<std::string> region,
                                           MachinesSettings settings)
    : MachinesOrchestrator(std::make_shared<API>(api_token, settings.api_base_url, settings.api_timeout_seconds),
                           std::move(dns_server), std::move(image), std::move(app_name), std::move(serial),
                           use_private_address, std::move(region), settings) {}

// Each attempt calls `call` afresh; an exception it throws is not caught here and ends the loop at
// once. No wait follows the last attempt, so with five attempts the 10 s cap is never reached (1
// << 4 would be 16). The RetryError quotes the last error map.
Json MachinesOrchestrator::_call_api_with_retry(const std::function<Json()>& call) {
  constexpr int kAttempts = 5;
  Json result;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    result = call();
    if (!is_error_response(result)) return result;
    logger_.warning("API call returned error, retrying: " + text(result["error"]));
    if (attempt < kAttempts) {
      long wait = std::clamp(1L << (attempt - 1), 1L, 10L);
      sleep_(std::chrono::seconds(wait));
    }
  }
  throw util::RetryError("platform call still failing after " + std::to_string(kAttempts) +
                         " attempts: " + text(result["error"]));
}

// The client's list call is not retried, and a thrown transport failure passes to the caller. A
// machine is dropped silently when its name is not a string, lacks kMediatorPrefix (rfind at 0 is
// a prefix test) or has a missing or null config. A non-array answer that is not an error map
// raises TypeError.
std::optional<std::vector<Json>> MachinesOrchestrator::list_mediators() {
  Json machines = api_->list(app(), region_);
  if (is_error_response(machines)) {
    logger_.warning("failed to get machines " + util::json_text(redact_env(machines)), {{"fly_app", app()}});
    return std::nullopt;
  }
  if (!machines.is_array()) throw util::TypeError("the platform's machine list is not a list");
  std::vector<Json> kept;
  for (auto& m : machines) {
    if (!m.is_object() || !m.value("name", Json()).is_string()) continue;
    if (m["name"].get<std::string>().rfind(kMediatorPrefix, 0) != 0) continue;
    if (!m.contains("config") || m["config"].is_null()) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

// `count` is reset first so a failed check never leaves an old length behind. Any exception from
// the client, its time-out included, becomes "unreachable: ..." instead of propagating; an error
// map or a non-list answer becomes "refused: ...".
std::optional<std::string> MachinesOrchestrator::list_once(std::size_t& count) {
  count = 0;
  Json machines;
  try {
    machines = api_->list(app(), region_);
  } catch (const std::exception& e) {
    return "unreachable: " + std::string(e.what());
  }
  if (is_error_response(machines)) return "refused: " + text(redact_env(machines)["error"]);
  if (!machines.is_array()) return std::string("refused: the answer is not a machine list");
  count = machines.size();
  return std::nullopt;
}

// Only the first service and that service's first port are read. Any missing step, a port that is
// not an integer, or a state word outside CONTAINER_STATUS raises LookupError naming the machine
// id.
Container machine_to_container(const Json& m) {
  std::string id = text(at(m, "id", "machine"));
  const auto& config = at(m, "config", "machine " + id);
  const auto& services = at(config, "services", "machine " + id + " config");
  if (!services.is_array() || services.empty()) throw util::LookupError("machine " + id + " has no services");
  const auto& ports = at(services[0], "ports", "machine " + id + " service");
  if (!ports.is_array() || ports.empty()) throw util::LookupError("machine " + id + " has no service port");
  std::string state = text(at(m, "state", "machine " + id));
  auto st = CONTAINER_STATUS.find(state);
  if (st == CONTAINER_STATUS.end()) throw util::LookupError("machine " + id + " has the unknown state " + state);
  Container c;
  c.id = id;
  c.name = text(at(m, "name", "machine " + id));
  c.image = text(at(config, "image", "machine " + id + " config"));
  const auto& port = at(ports[0], "port", "machine " + id + " port");
  if (!port.is_number_integer()) throw util::LookupError("machine " + id + " has a port that is not a number");
  c.port = port.get<int>();
  c.status = st->second;
  c.container_environment = ContainerEnvironment::FLY;
  for (auto& [k, v] : at(config, "metadata", "machine " + id + " config").items()) c.metadata[k] = text(v);
  return c;
}

// A platform error answer becomes an empty vector here; try_list tells it apart.
std::vector<Container> MachinesOrchestrator::list(
    const std::optional<std::pair<std::string, std::string>>& metadata_filter,
    const std::optional<ContainerState>& status_filter) {
  auto listed = try_list(metadata_filter, status_filter);
  return listed ? std::move(*listed) : std::vector<Container>{};
}

// Filters run on the raw machine maps before conversion, so machine_to_container never checks a
// machine a filter dropped. Any kept machine with a malformed field makes the whole call raise
// LookupError. The status filter compares "state" with the platform word, so STOPPED keeps
// machines whose state is "stopped".
std::optional<std::vector<Container>> MachinesOrchestrator::try_list(
    const std::optional<std::pair<std::string, std::string>>& metadata_filter,
    const std::optional<ContainerState>& status_filter) {
  auto listed = list_mediators();
  if (!listed) return std::nullopt;
  std::vector<Json>& kept = *listed;
  if (metadata_filter) {
    logger_.debug("metadata filter [" + metadata_filter->first + ", " + metadata_filter->second + "]");
    auto pred = metadata_filter_fn(metadata_filter->first, metadata_filter->second);
    std::erase_if(kept, [&](const Json& m) { return !pred(m); });
  }
  if (status_filter) {
    logger_.debug("status filter [" + std::string(to_string(*status_filter)) + "]");
    const std::string& word = FLY_STATUS.at(*status_filter);
    std::erase_if(kept, [&](const Json& m) { return m.value("state", Json()) != word; });
  }
  std::vector<Container> out;
  for (const auto& m : kept) out.push_back(machine_to_container(m));
  return out;
}

// The lock is needed because find_by_metadata calls now_ under index_mu_ from pool workers.
void MachinesOrchestrator::set_clock(Now now) {
  std::lock_guard lock(index_mu_);
  now_ = std::move(now);
}

// Marks the listing stale, so the next find_by_metadata lists the app again whatever the age of
// the last list.
void MachinesOrchestrator::forget_listing() {
  std::lock_guard lock(index_mu_);
  index_.current = false;
  index_.machines.clear();
  index_.by_key.clear();
  index_.failure.reset();
}

// The whole lookup runs under index_mu_, the platform call in refill included, so concurrent
// lookups wait for one list instead of each listing the app. Example with kRelistAfter at 30 s: a
// list at t=0 lacks meter X; a lookup at t=10 returns empty without asking; one at t=35 lists
// again and returns X's machine if it now exists.
std::vector<Container> MachinesOrchestrator::find_by_metadata(const std::string& key, const std::string& value) {
  std::lock_guard lock(index_mu_);
  logger_.debug("metadata filter [" + key + ", " + value + "]");
  auto refill = [&] {
    std::optional<std::vector<Json>> listed;
    try {
      listed = list_mediators();
      // Also reached when list_mediators returns none for an error answer, which counts as a list
      // that came, so the failure is cleared.
      index_.failure.reset();
    } catch (const std::exception& e) {
      index_.failure = util::describe_exception(e);
      logger_.warning("failed to get machines " + *index_.failure, {{"fly_app", app()}});
    }
    // Counted from the end of the list: a platform that took the whole
    // time-out to fail is not asked again at once.
    index_.listed_at = now_();
    index_.current = true;
    // A list that did not come keeps the machines of the last one that did
    // (their addresses still hold); an error answer is an empty list.
    if (index_.failure) return;
    // machines and by_key are cleared together because by_key holds positions into machines, and
    // stale positions would point at other machines.
    index_.machines.clear();
    index_.by_key.clear();
    if (listed) index_.machines = std::move(*listed);
  };
  auto matches = [&]() -> const std::vector<std::size_t>* {
    // try_emplace leaves an empty index for a new `key`, so the scan runs once per key per list,
    // even when no machine has that key.
    auto [slot, fresh] = index_.by_key.try_emplace(key);
    if (fresh) {
      for (std::size_t i = 0; i < index_.machines.size(); ++i) {
        const Json& m = index_.machines[i];
        // The same test as metadata_filter_fn, for every value at once.
        const Json& config = m.at("config");
        if (!config.is_object() || !config.contains("metadata")) continue;
        const Json& md = config.at("metadata");
        if (!md.is_object() || !md.contains(key) || !md.at(key).is_string()) continue;
        slot->second[md.at(key).get<std::string>()].push_back(i);
      }
    }
    auto hit = slot->second.find(value);
    // The pointer refers into by_key and is valid only until the next refill clears it, which is
    // why matches() is called again after a refill.
    return hit == slot->second.end() ? nullptr : &hit->second;
  };
  if (!index_.current) refill();
  const auto* found = matches();
  // A machine created since the list is found after one more list, but the
  // platform is not asked again for every meter that has none.
  if (!found && now_() - index_.listed_at >= kRelistAfter) {
    refill();
    found = matches();
  }
  // With a remembered failure, a meter that the kept machines do answer still gets its containers;
  // only a miss raises.
  if (!found && index_.failure) {
    // The platform could not say whether the meter has a machine: that is
    // no answer, not "none", and the run counts it as an outage.
    util::note_unreachable(util::Unreachable::platform);
    throw util::GeneralError("the machines of app " + app() + " could not be listed: " + *index_.failure);
  }
  std::vector<Container> out;
  if (found) {
    // Conversion happens on each lookup, so a malformed kept machine raises LookupError only for a
    // meter that matches it.
    for (std::size_t i : *found) out.push_back(machine_to_container(index_.machines[i]));
  }
  return out;
}

std::string MachinesOrchestrator::create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                                         const std::string& ip_address, std::optional<int> port,
                                         std::optional<int> additional_internal_port, bool skip_confirm,
                                         bool use_cert_auth) {
  // The name carries kMediatorPrefix, which list_mediators selects on, so the new machine appears
  // in later lists.
  std::string name = kMediatorPrefix + serial;
  Json metadata = _metadata(meter_id, ip_address);
  if (!skip_confirm) {
    *out_ << "\nFly App:    " << app() << "\nRegion:     " << region_ << "\nImage:      " << image_
          << "\nName:       " << name << "\nMetadata:   " << util::json_text(metadata)
          << "\n\nCreate machine with these details (y/n): " << std::flush;
    std::string answer;
    // End of input or any answer other than exactly "y" (untrimmed, so "y " aborts too) stops
    // before the platform is called.
    if (!std::getline(*in_, answer) || answer != "y") {
      print("\naborting ...\n");
      throw util::ExitRequest{util::exit_status::kFailed};
    }
  }
  // Built after the prompt, so a missing certificate variable raises GeneralError only once the
  // operator has confirmed.
  Json env_vars = _env_vars(ip_address, use_cert_auth);
  // `cmd` is sent as a one-element command vector, and region_ goes in the extra config.
  Json response = _call_api_with_retry([&] {
    return api_->create(app(), image_, {cmd}, port, additional_internal_port, name, env_vars, metadata,
                        Json{{"region", region_}});
  });
  logger_.info("create machine response " + util::json_text(redact_env(response)));
  if (is_error_response(response)) {
    logger_.error("create machine failed [" + text(response["error"]) + "]");
    throw util::ExitRequest{util::exit_status::kFailed};
  }
  // Dropping the kept listing lets the next lookup find the new machine without waiting for
  // kRelistAfter.
  forget_listing();
  // A create response without "id" raises LookupError.
  std::string id = text(at(response, "id", "create response"));
  logger_.info("created machine with id " + id, {{"machine_id", id}});
  return id;
}

void MachinesOrchestrator::start(const std::string& id) {
  // The response is not kept; only an exception (RetryError after five error maps, or the client's
  // own) reaches the caller.
  _call_api_with_retry([&] { return api_->start(app(), id); });
  forget_listing();
}

void MachinesOrchestrator::stop(const std::string& id) {
  _call_api_with_retry([&] { return api_->stop(app(), id); });
  forget_listing();
}

// Without force the machine is stopped, read for its instance_id and waited on until that instance
// is "stopped" before it is destroyed. The read and the wait are single calls, not retried, and a
// failed read raises GeneralError. With force only the destroy call is made.
void MachinesOrchestrator::destroy(const std::string& id, bool force) {
  if (!force) {
    Json stop_rsp = _call_api_with_retry([&] { return api_->stop(app(), id); });
    print("stop_rsp [" + id + "]: " + util::json_text(redact_env(stop_rsp)));
    Json machine = api_->get(app(), id);
    if (is_error_response(machine)) {
      throw util::GeneralError("machine " + id + " could not be read: " + text(machine["error"]));
    }
    Json wait_rsp = api_->wait(app(), id, text(at(machine, "instance_id", "machine " + id)),
                               FLY_STATUS.at(ContainerState::STOPPED));
    print("wait_rsp [" + id + "]: " + util::json_text(redact_env(wait_rsp)));
  }
  Json destroy_rsp = _call_api_with_retry([&] { return api_->destroy(app(), id, force, region_); });
  print("destroy_rsp [" + id + "]: " + util::json_text(redact_env(destroy_rsp)));
  forget_listing();
}

void MachinesOrchestrator::print(const std::string& text) {
  std::lock_guard lock(out_mu_);
  *out_ << text << '\n' << std::flush;
}

// The serial is ignored and the first matching container is used. A platform that could not be
// listed raises from find_by_metadata rather than giving none.
std::optional<std::string> MachinesOrchestrator::mediator_address(const std::string& meter_id, const std::string&) {
  auto containers = find_by_metadata("meter_id", meter_id);
  if (containers.empty()) {
    print("no match for meters with id " + meter_id);
    return std::nullopt;
  }
  return get_app_address(containers.front());
}

std::string MachinesOrchestrator::get_app_address(const Container& machine) {
  return use_private_address_ ? get_private_address(machine) : get_public_address();
}

// The machine is not consulted, so every machine of the app shares one address; with the default
// settings app "meters" gives "meters.flycast:50051".
std::string MachinesOrchestrator::get_private_address(const Container&) const {
  return app() + settings_.private_domain + ":" + std::to_string(settings_.mediator_port);
}

// Resolves the A record of the app's public name through settings_.public_dns_server and appends
// mediator_port. Any failure prints the reason and exits with kAddressUnresolved instead of
// returning.
std::string MachinesOrchestrator::get_public_address() {
  try {
    return resolve_first(app() + settings_.public_domain, settings_.public_dns_server, RecordType::A) + ":" +
           std::to_string(settings_.mediator_port);
  } catch (const std::exception& e) {
    print("\nFailed to resolve address [" + std::string(e.what()) + "]\n");
    throw util::ExitRequest{util::exit_status::kAddressUnresolved};
  }
}

// Unlike get_private_address, this asks dns_server_ for the AAAA record and returns the bare
// address with no port.
std::string MachinesOrchestrator::get_private_flycast_ip() {
  try {
    return resolve_first(app() + settings_.private_domain, dns_server_, RecordType::AAAA);
  } catch (const std::exception& e) {
    print("\nFailed to resolve flycast address [" + std::string(e.what()) + "]\n");
    print("Has Wireguard been started??\n");
    throw util::ExitRequest{util::exit_status::kPrivateAddressUnresolved};
  }
}

}  // namespace meterops::orchestrate
