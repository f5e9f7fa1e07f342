// The sensors an administrator could pick, as Home Assistant lists them
// (GET /api/states, every entity's state): the energy meters (device class
// "energy", state class "total" or "total_increasing", unit Wh, kWh or MWh)
// and the share sensors (unit %), each with its friendly name. The reply,
// several MB on a large installation, is read as it arrives, one entity at a
// time, so that only the matching ones are kept.
//
//   auto found = listSensors(ha);
//   if (found) for (const auto &m : found->meters) show(m.entityID, m.name, m.unit);
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/history/sensor_check.hpp"
#include "platform/error/error.hpp"

namespace kelvara {

struct SensorChoice {
  std::string entityID;
  std::string name; ///< the friendly name; the entity ID when there is none
  std::string unit; ///< as Home Assistant gives it
  bool operator==(const SensorChoice &) const = default;
};

/// Meters and shares, each sorted by name (then entity ID); among the shares
/// those that name a fossil share come first.
struct SensorChoices {
  std::vector<SensorChoice> meters;
  std::vector<SensorChoice> shares;
};

/// Reads a GET /api/states reply piece by piece. Not for use from several
/// threads at once.
class StatesReader {
public:
  StatesReader();
  ~StatesReader();
  StatesReader(const StatesReader &) = delete;
  StatesReader &operator=(const StatesReader &) = delete;

  /// The next piece of the body; after an error every later call fails too.
  [[nodiscard]] base::Status Feed(std::string_view chunk);
  /// Ends the body: the sensors found, or why the reply is not a list of states.
  [[nodiscard]] base::Result<SensorChoices> Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Asks the Home Assistant at `ha` for its sensors: its address and token,
/// or an add-on's Supervisor when neither is set (config/supervisor.hpp).
/// A refusal says what failed, with advice where the administrator can mend
/// it (a refused token, an unreachable address).
[[nodiscard]] std::expected<SensorChoices, Refusal> listSensors(const HomeAssistant &ha);

} // namespace kelvara
