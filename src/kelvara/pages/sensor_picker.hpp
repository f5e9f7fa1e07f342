// POST /admin/sensors: the sensors the admin form offers to pick from, as
// JSON, for the administrator only. The form's "base_url" and "api_key"
// name the Home Assistant to ask; either one left empty is the running one's.
//
//   200 {"meters":[{"id":"sensor.house","name":"House","unit":"kWh"}…],"shares":[…]}
//   400/502 {"error":"…","advice":"…"}   (a bad address; Home Assistant failed)
//   403 {"error":"…"}                    (not logged in, or another site's page)
#pragma once

#include "platform/error/error.hpp"

namespace web {
class Context;
}

namespace kelvara {

class Config;
class RunningState;

[[nodiscard]] base::Status SensorListEndpoint(web::Context &c, const Config &config,
                                              RunningState &state);

} // namespace kelvara
