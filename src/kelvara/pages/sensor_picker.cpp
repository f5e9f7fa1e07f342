// The sensors to pick from; see sensor_picker.hpp.
#include "kelvara/pages/sensor_picker.hpp"

#include <string>

#include "kelvara/config/config.hpp"
#include "kelvara/config/supervisor.hpp"
#include "kelvara/history/sensor_list.hpp"
#include "kelvara/pages/admin.hpp"
#include "kelvara/pages/running_state.hpp"
#include "platform/text/text.hpp"
#include "platform/web/cross_origin.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

// Answers the admin form's request for sensors: it checks the request's origin, then the session,
// fills the form's address and token into a copy of the running settings, asks Home Assistant and
// writes the JSON piece by piece. Each refusal sends its own answer and ends the handler with a
// success status, so the caller never sees an error from here.
void appendList(std::string &out, const std::vector<SensorChoice> &sensors) {
  out += '[';
  for (const SensorChoice &s : sensors) {
    // The last byte is '[' only before the first sensor, as every object ends in '}': two sensors
    // give [{…},{…}], none gives [].
    if (out.back() != '[')
      out += ',';
    out += "{\"id\":";
    text::AppendJSONString(out, s.entityID);
    out += ",\"name\":";
    text::AppendJSONString(out, s.name);
    out += ",\"unit\":";
    text::AppendJSONString(out, s.unit);
    out += '}';
  }
  out += ']';
}

void answerError(web::Context &c, int status, std::string_view error, std::string_view advice) {
  std::string out = "{\"error\":";
  text::AppendJSONString(out, error);
  out += ",\"advice\":";
  text::AppendJSONString(out, advice);
  out += '}';
  c.Send(status, "application/json", std::move(out));
}

} // namespace

base::Status SensorListEndpoint(web::Context &c, const Config &config, RunningState &state) {
  c.AddHeader("Cache-Control", "no-store");
  if (const auto why = web::CrossOriginRefusal(c)) {
    answerError(c, 403, *why, "");
    return {};
  }
  if (!config.IsAuthorized(c, state)) {
    answerError(c, 403, "the administrator's session has ended",
                "Log in again, then the sensors are listed.");
    return {};
  }
  // An add-on set up without an address and token of its own asks the Supervisor.
  HomeAssistant ha = config.HomeAssistant;
  // `ha` is a copy, so what the form holds counts for this request alone and the running
  // configuration stays as it was.
  if (const std::string typed = c.FormValue("base_url"); !typed.empty()) {
    auto formatted = formatURL(typed);
    // A failed formatURL is passed on as an empty text; the dereference below relies on
    // addressProblem giving a reason in that case.
    if (const std::string why = addressProblem(typed, formatted ? *formatted : ""); !why.empty()) {
      answerError(c, 400, errBadHAFormat.message(),
                  "The address " + why + ": give the scheme, host and port only.");
      return {};
    }
    ha.BaseURL = std::move(*formatted);
  }
  if (const std::string token = c.FormValue("api_key"); !token.empty())
    ha.APIKey = token;
  // Tested after the form's values are merged in: an empty field counts as missing only if the
  // configuration has no value either.
  if (!usesSupervisor(ha) && (ha.BaseURL.empty() || ha.APIKey.empty())) {
    answerError(c, 400, "the address or the access token of Home Assistant is missing",
                "Fill in both, then the sensors are listed.");
    return {};
  }
  auto found = listSensors(ha);
  // 502 because the failure lies with the server asked, not with the form.
  if (!found) {
    answerError(c, 502, found.error().error.message(), found.error().advice);
    return {};
  }
  std::string out = "{\"meters\":";
  appendList(out, found->meters);
  out += ",\"shares\":";
  appendList(out, found->shares);
  out += '}';
  c.Send(200, "application/json", std::move(out));
  return {};
}

} // namespace kelvara
