// The check a save makes before it fetches any history: each sensor is asked
// for once (GET /api/states/<entity_id>, the save's token, the history
// requests' 10-second limit), so a misspelt entity ID, a refused token, an
// unreachable address or a meter in the wrong unit is refused with a clear
// message instead of being saved as a success.
//
//   if (auto s = checkSensors(form.HomeAssistant, form.Sensors); !s)
//     show(s.error().error.message(), s.error().advice);
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelvara/config/config.hpp"
#include "platform/error/error.hpp"

namespace kelvara {

/// A save refused: the error the notice shows as its text and, for mistakes
/// the administrator can mend, one plain sentence of advice (else empty).
struct Refusal {
  base::Error error;
  std::string advice;
};
using Checked = std::expected<void, Refusal>;

/// Home Assistant answered 404 for a sensor; wrapped with its entity ID.
inline const base::Error errUnknownSensor =
    base::Error::Fixed("Home Assistant does not know this sensor");
/// A sensor's unit is not the one Kelvara reads; wrapped with the unit found.
inline const base::Error errWrongUnit = base::Error::Fixed("the sensor has the wrong unit");

/// The advice for a Home Assistant that could not be reached at `baseURL`.
[[nodiscard]] std::string unreachableAdvice(std::string_view baseURL);
/// The advice for a reply too large to read (errReplyTooLarge) from `baseURL`.
[[nodiscard]] std::string oversizeAdvice(std::string_view baseURL);
/// The advice for a reply with `status` (401 and 403: the token), or empty.
[[nodiscard]] std::string statusAdvice(int status);

/// Asks Home Assistant for both sensors, the meter first, and checks that it
/// knows them and that their units are kWh and %. The first problem found
/// is returned; nothing is written.
[[nodiscard]] Checked checkSensors(const HomeAssistant &ha, const Sensors &sensors);

} // namespace kelvara
