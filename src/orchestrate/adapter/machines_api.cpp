#include "orchestrate/adapter/machines_api.hpp"

#include <algorithm>

#include "util/errors.hpp"
#include "net/http.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"
#include "net/url.hpp"

namespace meterops::orchestrate {

API::API(std::string api_token, std::string base_url, long timeout_seconds)
    : token_(std::move(api_token)), base_(std::move(base_url)), timeout_(std::max(1L, timeout_seconds)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // A line break would end the header early and smuggle in another one.
  if (token_.find_first_of("\r\n") != std::string::npos) {
    throw util::ValueError("the machines platform token holds a line break");
  }
}

API::Json API::request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                       bool unparsed_is_error) const {
  util::HttpRequest r;
  r.method = method;
  r.url = base_ + path;
  r.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};
  if (body) r.body = body->dump();
  r.connect_timeout_seconds = std::min(10L, timeout_);
  r.timeout_seconds = timeout_;
  r.reuse_connection = true;  // a worker asking for many meters' addresses pays one TLS handshake
  r.failure_prefix = "machines platform " + method + " " + path + " failed: ";
  r.timeout_is_connect_error = false;
  auto [status, answer] = util::http_request(r);
  Json parsed = Json::parse(answer, nullptr, false);
  if (status < 200 || status >= 300) {
    Json err = Json::object();
    err["error"] = parsed.is_object() && parsed.contains("error")
                       ? parsed["error"]
                       : Json("HTTP " + std::to_string(status) + ": " +
                              util::valid_utf8(util::mask_secrets(answer.substr(0, 300), {token_})));
    err["status"] = status;
    return err;
  }
  if (answer.empty()) return Json::object();
  if (parsed.is_discarded()) {
    if (!unparsed_is_error) throw util::GeneralError(r.failure_prefix.value_or("") + "the answer is not JSON");
    return Json{{"error", "the platform answered with a body that is not JSON"}};
  }
  return parsed;
}

API::Json API::list(const std::string& app, const std::optional<std::string>& region) const {
  return request(
      "GET", "/v1/apps/" + util::url_encode(app) + "/machines" + (region ? "?region=" + util::url_encode(*region) : ""),
      std::nullopt, /*unparsed_is_error=*/false);
}

API::Json API::create(const std::string& app, const std::string& image, const std::vector<std::string>& cmd,
                      std::optional<int> port, std::optional<int> additional_internal_port, const std::string& name,
                      const Json& env_vars, const Json& metadata, const Json& extra_config) const {
  Json env = Json::object();
  for (auto it = env_vars.begin(); it != env_vars.end(); ++it) {
    if (!it.value().is_null()) env[it.key()] = it.value();  // unset settings are left out
  }
  Json services = Json::array();
  Json ports = Json::array();
  // Without a port the mediator port itself is published, so the machine is
  // reachable at the app's private address and lists with a port.
  ports.push_back({{"port", port.value_or(50051)}, {"handlers", Json::array()}});
  services.push_back({{"protocol", "tcp"}, {"internal_port", 50051}, {"ports", ports}});
  if (additional_internal_port) {
    services.push_back({{"protocol", "tcp"}, {"internal_port", *additional_internal_port}, {"ports", Json::array()}});
  }
  Json config = {{"image", image}};
  // An empty command leaves the image's own command in place.
  if (std::any_of(cmd.begin(), cmd.end(), [](const std::string& c) { return !c.empty(); })) {
    config["init"] = {{"cmd", cmd}};
  }
  config["env"] = env;
  config["metadata"] = metadata;
  config["services"] = services;
  Json body = {{"name", name}, {"config", config}};
  for (auto it = extra_config.begin(); it != extra_config.end(); ++it) body[it.key()] = it.value();
  return request("POST", "/v1/apps/" + util::url_encode(app) + "/machines", body);
}

API::Json API::start(const std::string& app, const std::string& id) const {
  return request("POST", "/v1/apps/" + util::url_encode(app) + "/machines/" + util::url_encode(id) + "/start",
                 Json::object());
}
API::Json API::stop(const std::string& app, const std::string& id) const {
  return request("POST", "/v1/apps/" + util::url_encode(app) + "/machines/" + util::url_encode(id) + "/stop",
                 Json::object());
}
API::Json API::get(const std::string& app, const std::string& id) const {
  return request("GET", "/v1/apps/" + util::url_encode(app) + "/machines/" + util::url_encode(id), std::nullopt);
}
API::Json API::wait(const std::string& app, const std::string& id, const std::string& instance_id,
                    const std::string& state) const {
  return request("GET",
                 "/v1/apps/" + util::url_encode(app) + "/machines/" + util::url_encode(id) +
                     "/wait?instance_id=" + util::url_encode(instance_id) + "&state=" + util::url_encode(state),
                 std::nullopt);
}
API::Json API::destroy(const std::string& app, const std::string& id, bool force,
                       const std::optional<std::string>& region) const {
  return request("DELETE",
                 "/v1/apps/" + util::url_encode(app) + "/machines/" + util::url_encode(id) +
                     "?force=" + (force ? "true" : "false") + (region ? "&region=" + util::url_encode(*region) : ""),
                 std::nullopt);
}

}  // namespace meterops::orchestrate
