// Kelvara as a Home Assistant add-on. The Supervisor starts an add-on with
// SUPERVISOR_TOKEN in its environment and proxies Home Assistant's APIs for
// it at http://supervisor/core: REST at http://supervisor/core/api/..., the
// WebSocket at ws://supervisor/core/websocket (not .../api/websocket, as on
// Home Assistant itself), both with that token. Seeing the token is what puts
// Kelvara in add-on mode:
//
//   - an installation set up without an address and a token of its own
//     (both left empty) reads Home Assistant through the Supervisor, with the
//     Supervisor's token, which is never written to config.json nor shown;
//   - Kelvara serves the ingress port, on which only the ingress proxy
//     (172.30.32.2) and the machine itself are answered, and a request of the
//     proxy that names a Home Assistant user (X-Remote-User-Id) is the
//     administrator's: Home Assistant has logged that user in
//     (pages/ingress.hpp).
//
// Settings from the environment, read when asked (they do not change while
// the process runs): SUPERVISOR_TOKEN; KELVARA_TRUSTED_PROXY, the proxy whose
// headers are believed (in add-on mode 172.30.32.2 when unset, outside it
// none); KELVARA_SUPERVISOR_URL, another address of the Supervisor's proxy,
// for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

struct HomeAssistant;

/// Where the Supervisor proxies Home Assistant's APIs for an add-on.
inline constexpr std::string_view kSupervisorCoreURL = "http://supervisor/core";
/// The address of the Supervisor's ingress proxy.
inline constexpr std::string_view kIngressProxy = "172.30.32.2";
/// The ingress port of an add-on unless its config.yaml names another.
inline constexpr std::string_view kIngressPort = "8099";

/// The Supervisor's token (SUPERVISOR_TOKEN); nothing outside an add-on.
[[nodiscard]] std::optional<std::string> SupervisorToken();
/// Whether Kelvara runs as a Home Assistant add-on.
[[nodiscard]] bool AddonMode();

/// The reverse proxy whose headers (X-Ingress-Path, X-Remote-User-Id) are
/// believed: KELVARA_TRUSTED_PROXY, else in add-on mode the ingress proxy;
/// nothing when none is trusted.
[[nodiscard]] std::optional<std::string> TrustedProxy();

/// How Home Assistant's APIs are reached.
struct APIAccess {
  std::string baseURL; ///< REST below baseURL + "/api/"
  std::string token;   ///< sent as "Authorization: Bearer <token>"
};

/// The configured address and token; in add-on mode, when neither is
/// configured, the Supervisor's proxy and token.
[[nodiscard]] APIAccess apiAccess(const HomeAssistant &ha);

/// Whether `ha` reads Home Assistant through the Supervisor.
[[nodiscard]] bool usesSupervisor(const HomeAssistant &ha);

/// The WebSocket API's URL for a REST base URL: "ws" for "http" and "wss" for
/// "https", then "/api/websocket" after a bare scheme and authority
/// (http://ha.lan:8123 gives ws://ha.lan:8123/api/websocket), or "/websocket"
/// after a path, as the Supervisor's proxy has it (http://supervisor/core
/// gives ws://supervisor/core/websocket). A WebSocket client connects to
/// WebSocketURL(apiAccess(ha).baseURL) and authenticates with
/// apiAccess(ha).token, so that it follows an add-on's Supervisor too.
[[nodiscard]] std::string WebSocketURL(std::string_view baseURL);

} // namespace kelvara
