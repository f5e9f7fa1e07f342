// The configured installation most integration tests start from: the
// hand-made series' sensors at the fake Home Assistant, installed three days
// back, the administrator "admin" with the password "pw", the dashboard
// "Home" in the probe theme.
#pragma once

#include <string>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"

namespace itest {

/// config.json of that installation, with Home Assistant at `baseURL`.
inline std::string SeriesConfigJSON(const std::string &baseURL) {
  return R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
         R"(T00:00:00Z","base_url":")" + baseURL +
         R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
         R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
         R"("password_hash":")" +
         Sha256Hex("pw") + R"("},"dashboard":{"name":"Home","theme":"probe"}})";
}

} // namespace itest
