// The administrator inside Home Assistant; see ingress.hpp.
#include "kelvara/pages/ingress.hpp"

#include "kelvara/config/supervisor.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

bool IngressAdministrator(const web::Context &c) {
  return AddonMode() && c.FromTrustedProxy() && !c.Header("X-Remote-User-Id").empty();
}

} // namespace kelvara
