// A REST client of the machines platform's HTTP API (/v1/apps/{app}/machines).
// An error answer of the platform comes back as a map with "error" so the
// caller's retry policy sees it; a transport failure raises. The token is
// sent as a bearer header and never appears in errors or logs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace meterops::orchestrate {

inline constexpr const char* FLY_REGION_DEFAULT = "lhr";
inline constexpr const char* FLY_API_HOSTNAME_DEFAULT = "https://api.machines.dev";

class API {
 public:
  using Json = nlohmann::ordered_json;

  // ValueError for a token holding a line break (never quoted). Every
  // request, connecting included, ends within `timeout_seconds`: a platform
  // that takes the connection and never answers fails the call (GeneralError)
  // instead of holding the caller.
  explicit API(std::string api_token, std::string base_url = FLY_API_HOSTNAME_DEFAULT,
               long timeout_seconds = kDefaultTimeoutSeconds);

  static constexpr long kDefaultTimeoutSeconds = 30;
  long timeout_seconds() const { return timeout_; }

  // A 2xx answer that is not JSON is no list at all: GeneralError, as for a
  // transport failure, not an error map.
  Json list(const std::string& app, const std::optional<std::string>& region = std::nullopt) const;
  Json create(const std::string& app, const std::string& image, const std::vector<std::string>& cmd,
              std::optional<int> port, std::optional<int> additional_internal_port, const std::string& name,
              const Json& env_vars, const Json& metadata, const Json& extra_config) const;
  Json start(const std::string& app, const std::string& id) const;
  Json stop(const std::string& app, const std::string& id) const;
  Json get(const std::string& app, const std::string& id) const;
  Json wait(const std::string& app, const std::string& id, const std::string& instance_id,
            const std::string& state) const;
  Json destroy(const std::string& app, const std::string& id, bool force,
               const std::optional<std::string>& region = std::nullopt) const;

 private:
  // `unparsed_is_error`: a 2xx body that is not JSON comes back as an error
  // map (so the retry policy sees it); otherwise it raises GeneralError.
  Json request(const std::string& method, const std::string& path, const std::optional<Json>& body,
               bool unparsed_is_error = true) const;
  std::string token_;
  std::string base_;
  long timeout_;
};

}  // namespace meterops::orchestrate
