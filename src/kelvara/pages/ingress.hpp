// Who is the administrator inside Home Assistant: the add-on's pages are
// reached through Home Assistant's ingress proxy, which has logged its user
// in and names them; see config/supervisor.hpp.
#pragma once

namespace web {
class Context;
}

namespace kelvara {

/// Whether the request is the administrator's because Home Assistant says
/// so: in add-on mode, from the trusted ingress proxy, naming a logged-in
/// Home Assistant user in X-Remote-User-Id (with panel_admin, the default,
/// only Home Assistant's administrators reach the panel). Anyone else still
/// logs in to Kelvara.
[[nodiscard]] bool IngressAdministrator(const web::Context &c);

} // namespace kelvara
