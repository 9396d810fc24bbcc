#include "orchestrate/adapter/factory.hpp"

#include <algorithm>
#include <cctype>

#include "util/errors.hpp"
#include "util/secrets.hpp"
#include "util/service_url.hpp"
#include "util/settings.hpp"

namespace meterops::orchestrate {

namespace {

struct PlatformSettings {
  MachinesSettings machines;
  std::string dns_server;
  bool use_private_address = true;
};

// The resolver asks exactly one server; a list would silently use one of
// them, or none, so it is refused with the setting named.
std::string one_dns_server(const char* variable, const std::string& value) {
  bool list = value.empty() || value.find_first_of(", \t;") != std::string::npos;
  if (!list && value.front() == '[') {
    auto close = value.find(']');
    list = close == std::string::npos || (close + 1 < value.size() && value[close + 1] != ':');
  }
  if (list) throw util::ValueError(std::string(variable) + " must name one DNS server, got '" + value + "'");
  return value;
}

PlatformSettings read_platform_settings() {
  PlatformSettings p;
  MachinesSettings& settings = p.machines;
  util::env_key("FLY_API_TOKEN");  // its absence is get_instance's to report
  settings.private_domain = util::env_text_or("FLY_PRIVATE_DOMAIN", settings.private_domain);
  settings.public_domain = util::env_text_or("FLY_PUBLIC_DOMAIN", settings.public_domain);
  settings.public_dns_server =
      one_dns_server("PUBLIC_DNS_SERVER", util::env_text_or("PUBLIC_DNS_SERVER", settings.public_dns_server));
  // Checked before it is narrowed, so no value wraps round into a port.
  int64_t port = util::env_int("MEDIATOR_PORT", settings.mediator_port);
  if (port < 1 || port > 65535) {
    throw util::ValueError("MEDIATOR_PORT must be a port number from 1 to 65535, got " +
                           util::env_text_or("MEDIATOR_PORT", ""));
  }
  settings.mediator_port = static_cast<int>(port);
  settings.api_base_url = util::env_text_or("FLY_API_HOSTNAME", FLY_API_HOSTNAME_DEFAULT);
  // The bearer token goes with every request: TLS unless the host is this one.
  util::allow_plaintext_transport();  // read even when the host is loopback: a malformed value is refused
  auto api = util::check_service_url("FLY_API_HOSTNAME", settings.api_base_url);
  if (api.scheme != "https" && api.scheme != "http") {
    throw util::ValueError("FLY_API_HOSTNAME must start with https:// (or http:// for a loopback host), got " +
                           util::mask_url(settings.api_base_url));
  }
  settings.api_timeout_seconds =
      util::env_int_in("FLY_API_TIMEOUT_SECONDS", API::kDefaultTimeoutSeconds, 1, util::kMaxTimeoutSeconds);
  p.dns_server = one_dns_server("FLY_DNS_SERVER", util::env_text_or("FLY_DNS_SERVER", "fdaa::3"));
  p.use_private_address = util::env_bool("MEDIATOR_USE_PRIVATE_ADDRESS", true);
  return p;
}

}  // namespace

void load_platform_settings() { read_platform_settings(); }

void check_platform(MachinesOrchestrator& orch, util::CheckReport& report) {
  std::size_t count = 0;
  auto problem = orch.list_once(count);
  std::vector<std::string> fields = {"platform", orch.api_base_url(), "list app " + orch.fly_app().value_or("")};
  if (problem) {
    report.line(fields, *problem);
  } else {
    report.ok_with(fields, std::to_string(count) + (count == 1 ? " machine" : " machines"));
  }
}

std::shared_ptr<MachinesOrchestrator> get_instance(const std::optional<std::string>& esco,
                                                   const std::optional<std::string>& env) {
  auto token = util::env_text("FLY_API_TOKEN");
  if (!token) throw util::GeneralError("FLY_API_TOKEN is not set: the machines platform cannot be reached");
  std::string app = util::env_text_or("MEDIATOR_APP", "");
  if (app.empty()) {
    app = "mediators";
    if (esco && !esco->empty()) app += "-" + *esco;
    if (env && !env->empty()) app += "-" + *env;
    std::transform(app.begin(), app.end(), app.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  auto p = read_platform_settings();
  return std::make_shared<MachinesOrchestrator>(*token, p.dns_server, util::env_text_or("MEDIATOR_IMAGE", ""), app,
                                                std::nullopt, p.use_private_address, util::env_text("FLY_REGION"),
                                                p.machines);
}

}  // namespace meterops::orchestrate
