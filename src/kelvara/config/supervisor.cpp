// Kelvara as a Home Assistant add-on; see supervisor.hpp.
#include "kelvara/config/supervisor.hpp"

#include <cstdlib>

#include "kelvara/config/config.hpp"

namespace kelvara {
namespace {

std::optional<std::string> environment(const char *name) {
  const char *value = std::getenv(name);
  // A variable set to empty text counts as unset, so an empty SUPERVISOR_TOKEN leaves add-on mode
  // off and an empty KELVARA_TRUSTED_PROXY falls through to the default.
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

} // namespace

std::optional<std::string> SupervisorToken() {
  return environment("SUPERVISOR_TOKEN");
}

bool AddonMode() {
  return SupervisorToken().has_value();
}

std::optional<std::string> TrustedProxy() {
  if (auto proxy = environment("KELVARA_TRUSTED_PROXY"))
    return proxy;
  if (AddonMode())
    return std::string(kIngressProxy);
  return std::nullopt;
}

bool usesSupervisor(const HomeAssistant &ha) {
  // One configured value is enough to rule the Supervisor out: apiAccess then returns the
  // configured pair as it stands, even if the other half is empty.
  return ha.BaseURL.empty() && ha.APIKey.empty() && AddonMode();
}

APIAccess apiAccess(const HomeAssistant &ha) {
  if (!usesSupervisor(ha))
    return {ha.BaseURL, ha.APIKey};
  return {environment("KELVARA_SUPERVISOR_URL").value_or(std::string(kSupervisorCoreURL)),
          SupervisorToken().value_or("")};
}

std::string WebSocketURL(std::string_view baseURL) {
  std::string url;
  std::string_view rest = baseURL;
  if (rest.starts_with("https://")) {
    url = "wss://";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    url = "ws://";
    rest.remove_prefix(7);
  }
  while (rest.ends_with('/'))
    rest.remove_suffix(1);
  url += rest;
  const bool hasPath = rest.find('/') != std::string_view::npos;
  url += hasPath ? "/websocket" : "/api/websocket";
  return url;
}

} // namespace kelvara
