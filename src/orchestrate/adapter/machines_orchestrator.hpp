// The orchestrator of mediator containers on the machines platform: each
// mediator is one machine of one platform app. Platform calls that come back
// as error maps are repeated (5 attempts, waits of 1, 2, 4 and 8 s); create
// asks the operator first; addresses come from the app's private proxy name
// or a public DNS lookup.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orchestrate/adapter/machines_api.hpp"
#include "orchestrate/adapter/orchestrator_core.hpp"
#include "util/logging.hpp"

namespace meterops::orchestrate {

extern const std::map<ContainerState, std::string> FLY_STATUS;
extern const std::map<std::string, ContainerState> CONTAINER_STATUS;

inline constexpr const char* kMediatorPrefix = "mediator-";

// True for a map holding "error".
bool is_error_response(const nlohmann::ordered_json& response);
// A predicate on machine maps: the config's metadata holds `key` = `value`.
std::function<bool(const nlohmann::ordered_json&)> metadata_filter_fn(const std::string& key, const std::string& value);
// The response with the values of the machine's environment entries hidden.
nlohmann::ordered_json redact_env(nlohmann::ordered_json response);

// One machine of a platform list as a container: util::LookupError naming
// the machine and the field for anything missing or of the wrong type.
Container machine_to_container(const nlohmann::ordered_json& machine);

// Deployment values of the platform (the factory reads them from the
// environment; the defaults are the public platform's).
struct MachinesSettings {
  std::string api_base_url = FLY_API_HOSTNAME_DEFAULT;
  std::string private_domain = ".flycast";
  std::string public_domain = ".fly.dev";
  std::string public_dns_server = "8.8.8.8";
  int mediator_port = 50051;
  long api_timeout_seconds = API::kDefaultTimeoutSeconds;  // bound of every platform request
};

class MachinesOrchestrator : public OrchestratorCore {
 public:
  using Sleep = std::function<void(std::chrono::seconds)>;

  // The platform client is API(api_token, settings.api_base_url,
  // settings.api_timeout_seconds).
  MachinesOrchestrator(const std::string& api_token, std::string dns_server, std::string image,
                       std::optional<std::string> app_name = std::nullopt,
                       std::optional<std::string> serial = std::nullopt,
                       std::optional<bool> use_private_address = std::nullopt,
                       std::optional<std::string> region = std::nullopt, MachinesSettings settings = {});
  // The same over a given platform client.
  MachinesOrchestrator(std::shared_ptr<API> api, std::string dns_server, std::string image,
                       std::optional<std::string> app_name = std::nullopt,
                       std::optional<std::string> serial = std::nullopt,
                       std::optional<bool> use_private_address = std::nullopt,
                       std::optional<std::string> region = std::nullopt, MachinesSettings settings = {});

  // Where the create prompt goes and its answer comes from; how retries wait.
  void set_console(std::istream& in, std::ostream& out) {
    in_ = &in;
    out_ = &out;
  }
  void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }
  // The clock that times the re-list after a lookup without a match.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Now now);

  // A lookup that finds nothing lists the app again only when the last list
  // is at least this old.
  static constexpr std::chrono::seconds kRelistAfter{30};

  // Repeats `call` while it returns an error map; RetryError after 5.
  nlohmann::ordered_json _call_api_with_retry(const std::function<nlohmann::ordered_json()>& call);

  std::vector<Container> list(const std::optional<std::pair<std::string, std::string>>& metadata_filter = std::nullopt,
                              const std::optional<ContainerState>& status_filter = std::nullopt) override;
  // list, but none (after the same warning) when the platform answered with
  // an error, so a caller can tell "no containers" from "could not list".
  std::optional<std::vector<Container>> try_list(
      const std::optional<std::pair<std::string, std::string>>& metadata_filter = std::nullopt,
      const std::optional<ContainerState>& status_filter = std::nullopt);
  std::string create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                     const std::string& ip_address, std::optional<int> port = std::nullopt,
                     std::optional<int> additional_internal_port = std::nullopt, bool skip_confirm = false,
                     bool use_cert_auth = false) override;
  void start(const std::string& id) override;
  void stop(const std::string& id) override;
  void destroy(const std::string& id, bool force = false) override;
  std::optional<std::string> mediator_address(const std::string& meter_id, const std::string& serial) override;

  // The containers list() with the filter (key, value) gives, from one list
  // of the app kept and indexed by `key`: the platform is asked once for a
  // whole run, not once per meter. Without a match the app is listed again
  // (at most once per kRelistAfter after the last list ended) so machines
  // created meanwhile are found. An error answer of the platform is kept as
  // an empty list, after its warning. A list that did not come (no answer in
  // time, no connection, an answer that is not a list) is one warning and
  // is remembered as failed for kRelistAfter: each lookup the kept machines
  // cannot answer meanwhile raises GeneralError at once and notes the
  // platform unreachable (util/outage), so a failing platform costs one list
  // per kRelistAfter, never one per lookup. Creating, starting, stopping or
  // destroying through this object drops the kept list.
  std::vector<Container> find_by_metadata(const std::string& key, const std::string& value);

  // One list of the app, never repeated, for a check that writes nothing:
  // none when the platform answered with a list (its length in `count`),
  // otherwise "unreachable: ..." or "refused: ...", without the token.
  std::optional<std::string> list_once(std::size_t& count);
  const std::string& api_base_url() const { return settings_.api_base_url; }

  std::string get_app_address(const Container& machine);
  std::string get_public_address();
  std::string get_private_address(const Container& machine) const;
  std::string get_private_flycast_ip();

  const std::string& region() const { return region_; }
  const std::string& image() const { return image_; }
  const std::optional<std::string>& fly_app() const { return fly_app_; }
  bool use_private_address() const { return use_private_address_; }

 private:
  std::string app() const { return fly_app_.value_or(""); }
  // The platform list of the app, mediators with a configuration only, in
  // the client's order; none (after the warning) for an error answer.
  std::optional<std::vector<nlohmann::ordered_json>> list_mediators();
  void forget_listing();
  // Writes `text` and a line break to the console stream in one piece;
  // workers of a pool print at the same time.
  void print(const std::string& text);

  std::shared_ptr<API> api_;
  std::string dns_server_;
  std::string image_;
  std::optional<std::string> fly_app_;
  std::optional<std::string> serial_;
  std::string region_;
  bool use_private_address_;
  MachinesSettings settings_;
  std::istream* in_ = &std::cin;
  std::ostream* out_ = &std::cout;
  std::mutex out_mu_;
  Sleep sleep_;
  util::Logger logger_;

  struct Listing {
    bool current = false;
    std::chrono::steady_clock::time_point listed_at;
    std::vector<nlohmann::ordered_json> machines;
    std::optional<std::string> failure;  // why the last list did not come
    // metadata key -> value -> positions in `machines`, built when first asked
    std::map<std::string, std::unordered_map<std::string, std::vector<std::size_t>>> by_key;
  };
  std::mutex index_mu_;  // lookups come from the workers of a pool
  Listing index_;
  Now now_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace meterops::orchestrate
