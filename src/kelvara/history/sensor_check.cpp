// The sensor check of a save; see sensor_check.hpp.
#include "kelvara/history/sensor_check.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "kelvara/config/supervisor.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace kelvara {

namespace {

namespace json = boost::json;

/// A state object is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxStateBody = 256 * 1024;

// What checkOne needs to know of a sensor, for the request and for its messages. The views own
// nothing: id looks into the Sensors given to checkSensors, the others at string literals, so a
// Sensor must not outlive that call.
struct Sensor {
  std::string_view id;
  std::string_view role;  ///< "energy meter", as the messages name it
  std::string_view field; ///< its form field
  // An example entity ID, which checkOne puts after "it looks like" when the sensor is unknown.
  std::string_view advice;
};

// What Home Assistant said of one entity.
struct Reply {
  // Stays 0 until the request has gone through. A status such as 404 is still a Reply and no
  // error; checkOne judges it.
  int status = 0;
  std::string statusText;
  std::string body; ///< read only for 200
};

// "the energy meter "sensor.x"", as messages name a sensor.
std::string named(const Sensor &sensor) {
  return "the " + std::string(sensor.role) + " \"" + std::string(sensor.id) + "\"";
}

// Fails only when the client does or when the body outgrows kMaxStateBody; whatever Home Assistant
// answered comes back as a Reply with its status.
base::Result<Reply> fetchState(const HomeAssistant &ha, const Sensor &sensor) {
  httpclient::Request request;
  const APIAccess api = apiAccess(ha);
  // The ID becomes one path segment: pchars leaves out '/', '?', '#' and '%', so "a/b?c" goes in
  // as "a%2Fb%3Fc" and cannot change which path is asked for.
  request.url = api.baseURL + "/api/states/" + boost::urls::encode(sensor.id, boost::urls::pchars);
  request.headers.emplace_back("Authorization", "Bearer " + api.token);
  Reply reply;
  auto response = httpclient::Get(request, [&](std::string_view chunk) -> base::Status {
    // Tested before the append, so the body never holds more than 262144 bytes: with 262000 held,
    // a chunk of 144 still fits and one of 145 ends the request. The error is built on
    // errReplyTooLarge because unreachable() picks its advice by that.
    if (reply.body.size() + chunk.size() > kMaxStateBody)
      return base::Fail(errReplyTooLarge.Wrap("the state of " + named(sensor) + " is larger than " +
                                              std::to_string(kMaxStateBody / 1024) +
                                              " KiB, far more than a sensor's state can be"));
    reply.body.append(chunk);
    return {};
  });
  if (!response)
    return base::Fail(response.error());
  reply.status = response->status;
  reply.statusText = response->statusText;
  return reply;
}

// attributes.unit_of_measurement of a state object; nothing when it is absent
// or not a text. An unreadable reply is an error.
base::Result<std::optional<std::string>> unitOf(const Sensor &sensor, std::string_view body) {
  // With an error code to fill, parse reports bad input through it instead of throwing; the value
  // is of use only once ec has been looked at.
  boost::system::error_code ec;
  const json::value state = json::parse(body, ec);
  if (ec)
    return base::Fail("the state reply of Home Assistant for " + named(sensor) +
                      " is not JSON: " + ec.message());
  // Each step gives null when the one before it did or when the value is of another kind, so a
  // reply that is valid JSON but no object, or has no attributes, ends as "no unit" and not as an
  // error.
  const json::object *object = state.if_object();
  const json::value *attributes = object ? object->if_contains("attributes") : nullptr;
  const json::object *fields = attributes ? attributes->if_object() : nullptr;
  const json::value *unit = fields ? fields->if_contains("unit_of_measurement") : nullptr;
  if (unit == nullptr || !unit->is_string())
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(unit->as_string()));
}

// The sensor's unit, when Kelvara can read it: a meter in Wh, kWh or MWh, a
// share in %.
std::expected<MeterUnit, Refusal> checkOne(const HomeAssistant &ha, const Sensor &sensor,
                                           bool meter) {
  auto reply = fetchState(ha, sensor);
  if (!reply)
    return std::unexpected(unreachable(reply.error(), apiAccess(ha).baseURL));
  // Judged before the general status test: here a 404 means a mistyped entity ID, so the refusal
  // points at the sensor's own form field, where refusedStatus would name none.
  if (reply->status == 404) {
    return std::unexpected(Refusal{
        errUnknownSensor.Wrap("Home Assistant does not know " + named(sensor)),
        "Check the entity ID in Home Assistant under Settings, Devices & services, Entities; "
        "it looks like " +
            std::string(sensor.advice) + ".",
        "Unknown sensor", std::string(sensor.field)});
  }
  if (reply->status != 200)
    return std::unexpected(
        refusedStatus(reply->status, reply->statusText, "the " + std::string(sensor.role)));
  auto unit = unitOf(sensor, reply->body);
  if (!unit)
    return std::unexpected(Refusal{unit.error(), "", "Home Assistant's answer is unreadable", ""});
  // A unit ParseMeterUnit does not know falls through to the refusal at the end, as a missing one
  // does, so the message can quote what was found.
  if (*unit && meter)
    if (const auto known = ParseMeterUnit(**unit))
      return *known;
  // The comparison is exact: "%" passes, " %" or "percent" does not.
  if (*unit && !meter && **unit == "%")
    return MeterUnit::kKWh; // no unit of a meter; not looked at
  // Completes the sentence of the refusal, for example "reports W" or "reports no unit".
  const std::string found = *unit ? "reports " + **unit : "reports no unit";
  return std::unexpected(Refusal{
      errWrongUnit.Wrap(named(sensor) + " " + found + "; Kelvara needs a sensor in " +
                        (meter ? "Wh, kWh or MWh" : "%")),
      meter ? "Choose a meter that counts energy in Wh, kWh or MWh, such as the one Home "
              "Assistant's energy dashboard uses."
            : "Choose a sensor that gives the grid's fossil share in percent, such as the "
              "Electricity Maps sensor sensor.electricity_maps_grid_fossil_fuel_percentage.",
      "The sensor has the wrong unit", std::string(sensor.field)});
}

} // namespace

std::string unreachableAdvice(std::string_view baseURL) {
  return "Kelvara could not reach Home Assistant at " + std::string(baseURL) +
         ": check the address and port, and that Home Assistant is running and reachable from "
         "this machine.";
}

std::string oversizeAdvice(std::string_view baseURL) {
  return "What answered at " + std::string(baseURL) +
         " sent a reply far larger than Home Assistant sends: check that the address is your "
         "Home Assistant's and that nothing on the way (a proxy) alters its replies.";
}

// Has words only for the statuses that concern the token. refusedStatus calls it for those two and
// brings its own advice for the others.
std::string statusAdvice(int status) {
  if (status == 401)
    return "Home Assistant refused the access token: make a new long-lived access token in "
           "your Home Assistant profile (Security tab) and paste it in whole.";
  if (status == 403)
    return "Home Assistant has blocked this machine after too many refused tokens: check the "
           "token, then lift the ban in Home Assistant (ip_bans.yaml) or wait for it to end.";
  return "";
}

Refusal unreachable(base::Error error, std::string_view baseURL) {
  // The advice must be made before the return statement, which moves the error away; error.Is has
  // to see it whole.
  std::string advice =
      error.Is(errReplyTooLarge) ? oversizeAdvice(baseURL) : unreachableAdvice(baseURL);
  return Refusal{std::move(error), std::move(advice), "Home Assistant could not be reached",
                 "base_url"};
}

Refusal refusedStatus(int status, std::string_view statusText, std::string_view what) {
  // statusText carries the number too, so a 500 reads "Home Assistant answered 500 Internal Server
  // Error when asked for the energy meter".
  const std::string answered = "Home Assistant answered " + std::string(statusText);
  if (status == 401)
    return Refusal{errNon200.Wrap(answered + ": it does not accept the access token"),
                   statusAdvice(status), "Home Assistant refused the access token", "api_key"};
  if (status == 403)
    return Refusal{
        errNon200.Wrap(answered + ": it blocks this machine after too many refused tokens"),
        statusAdvice(status), "Home Assistant has blocked this machine", "api_key"};
  // Every other status comes here. The field stays empty, since no entry of the form is known to
  // be at fault.
  return Refusal{errNon200.Wrap(answered + " when asked for " + std::string(what)),
                 "Check that Home Assistant is running normally, then save again.",
                 "Home Assistant answered with an error", ""};
}

// Goes from the cheapest test to the dearest: the token's characters, which need no request, then
// the meter, then the fossil share. The first refusal ends it, so a save with two wrong sensors
// hears of the meter first.
std::expected<MeterUnit, Refusal> checkSensors(const HomeAssistant &ha, const Sensors &sensors) {
  // Such a token could not even be sent; say why instead of failing in the client.
  for (char ch : ha.APIKey) {
    // Where char is signed, a byte such as 0xC3 would be -61 and count as below 0x20; as unsigned
    // it is 195 and passes. The test is for control characters alone, so a space (0x20) passes
    // too.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      return std::unexpected(
          Refusal{base::Error("the access token holds a line break or another control character"),
                  "Paste the long-lived access token again, as one line.",
                  "The access token cannot be used", "api_key"});
  }
  // The field names are those a Refusal hands back to mark the form's entry, so they have to match
  // the form.
  const Sensor meter{sensors.PolledSmartEnergySummation, "energy meter",
                     "polled_smart_energy_summation", "sensor.energy_meter"};
  const Sensor fossil{sensors.FossilPercentage, "fossil share sensor", "fossil_percentage",
                      "sensor.electricity_maps_grid_fossil_fuel_percentage"};
  auto unit = checkOne(ha, meter, true);
  if (!unit)
    return unit;
  // Only the error of this check matters. The unit it gives on success is a placeholder, and the
  // meter's unit from the first check is what the caller gets.
  if (auto share = checkOne(ha, fossil, false); !share)
    return std::unexpected(std::move(share.error()));
  return unit;
}

} // namespace kelvara
