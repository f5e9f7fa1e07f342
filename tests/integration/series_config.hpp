// The configured installation most integration tests start from: the
// hand-made series' sensors at the fake Home Assistant, installed three days
// back, the administrator "admin" with the password "pw", the dashboard
// "Home" in the probe theme.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

/// The admin form of that installation, with Home Assistant at `baseURL`, the
/// dashboard name `name` and the installation date `installationDate`
/// ("YYYY-MM-DD"), ready for FormBody.
inline std::vector<std::pair<std::string, std::string>>
SeriesForm(const std::string &baseURL, const std::string &name,
           const std::string &installationDate) {
  return {{"base_url", baseURL},
          {"api_key", "tok"},
          {"polled_smart_energy_summation", "sensor.energy"},
          {"fossil_percentage", "sensor.fossil"},
          {"username", "admin"},
          {"password", "pw"},
          {"theme", "probe"},
          {"name", name},
          {"installation_date", installationDate}};
}

} // namespace itest
