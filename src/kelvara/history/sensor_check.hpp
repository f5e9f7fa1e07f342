// The check a save makes before it fetches any history: each sensor is asked
// for once (GET /api/states/<entity_id>, the save's token, the history
// requests' 10-second limit), so a misspelt entity ID, a refused token, an
// unreachable address or a sensor in a unit Kelvara cannot read is refused with a clear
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
/// the administrator can mend, one plain sentence of advice (else empty);
/// the notice's heading, which names what failed in the advice's words, and
/// the form field at fault (both may be empty).
struct Refusal {
  base::Error error;
  std::string advice;
  std::string header;
  std::string field;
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

/// A request that did not reach Home Assistant at `baseURL`: the client's
/// error, headed "Home Assistant could not be reached", the address at
/// fault (or, for a reply far too large, what answered there).
[[nodiscard]] Refusal unreachable(base::Error error, std::string_view baseURL);
/// A reply with a status other than 200 (`statusText`: "401 Unauthorized")
/// to the request for `what` ("the energy meter"): an errNon200 whose text
/// and heading say what the status means (a refused token, a blocked
/// machine, an error of Home Assistant).
[[nodiscard]] Refusal refusedStatus(int status, std::string_view statusText, std::string_view what);

/// Asks Home Assistant for both sensors, the meter first, and checks that it
/// knows them and that their units are Wh, kWh or MWh and %. Gives the
/// meter's unit, or the first problem found; nothing is written.
[[nodiscard]] std::expected<MeterUnit, Refusal> checkSensors(const HomeAssistant &ha,
                                                             const Sensors &sensors);

} // namespace kelvara
