// The sensors to pick from; see sensor_list.hpp.
#include "kelvara/history/sensor_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "kelvara/config/supervisor.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/text/text.hpp"

namespace kelvara {

namespace {

namespace json = boost::json;

/// One state object is a few hundred bytes, a few KB with many attributes.
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// Null both when the key is absent and when its value is no text, so callers treat
// {"unit_of_measurement": null} like an object without the key.
const json::string *textAt(const json::object &o, std::string_view key) {
  const json::value *v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Takes null as "no match", so an attribute that is not there can be compared without a test of
// its own.
bool is(const json::string *s, std::string_view want) {
  return s != nullptr && std::string_view(*s) == want;
}

// Files one state object under meters or shares, or nowhere.
void classify(const json::value &state, SensorChoices &out) {
  // An entity that lacks what is needed here is passed over, not an error: one odd entity must not
  // cost the administrator the whole list.
  const json::object *o = state.if_object();
  if (o == nullptr)
    return;
  const json::string *id = textAt(*o, "entity_id");
  const json::value *attributes = o->if_contains("attributes");
  const json::object *a = attributes != nullptr ? attributes->if_object() : nullptr;
  if (id == nullptr || id->empty() || a == nullptr)
    return;
  const json::string *unit = textAt(*a, "unit_of_measurement");
  if (unit == nullptr)
    return;
  const json::string *friendly = textAt(*a, "friendly_name");
  // Without a friendly name the entity ID stands in, so a choice has a name to show and to sort
  // by.
  SensorChoice choice{std::string(*id), std::string(friendly != nullptr ? *friendly : *id),
                      std::string(*unit)};
  // A meter needs the device class, a summing state class and a unit checkSensors can read. An
  // energy sensor in kWh with state class "measurement" fails the second test and, its unit not
  // being "%", is filed nowhere.
  const json::string *stateClass = textAt(*a, "state_class");
  if (is(textAt(*a, "device_class"), "energy") &&
      (is(stateClass, "total") || is(stateClass, "total_increasing")) &&
      (choice.unit == "Wh" || choice.unit == "kWh" || choice.unit == "MWh")) {
    out.meters.push_back(std::move(choice));
  } else if (choice.unit == "%") {
    out.shares.push_back(std::move(choice));
  }
}

// Looks in both texts, in any case, so a sensor whose name was translated is still found by its
// entity ID, and a renamed ID by its name.
bool namesFossil(const SensorChoice &c) {
  const auto has = [](std::string_view s) {
    return text::ToLower(s).find("fossil") != std::string::npos;
  };
  return has(c.entityID) || has(c.name);
}

} // namespace

// The reply is a JSON list of objects. The reader finds where each object
// of the list begins and ends (tracking strings and nesting, nothing more)
// and parses that object alone; a malformed object, an element that is not
// an object, or a malformed list is an error.
struct StatesReader::Impl {
  enum class Where : std::uint8_t { kBeforeList, kBetween, kInElement, kAfterList };
  Where where = Where::kBeforeList;
  // Also true at the start, before any element. Together with `elements` it tells the empty list
  // "[]" from a trailing comma as in "[{},]".
  bool expectElement = true; // after "[" or ",": an element must come
  std::size_t elements = 0;
  // 1 right after the opening brace; the object ends where it comes back to 0.
  int depth = 0; // nesting inside the current object
  // This and `escaped` outlive a chunk, as the body may be cut inside a string or between a
  // backslash and the character it escapes.
  bool inString = false;
  bool escaped = false;
  std::string element;
  SensorChoices found;
  // Once set it stays: later chunks are refused with the same error, and Finish gives it again.
  std::optional<base::Error> failed;

  base::Status fail(std::string message) {
    failed =
        base::Error("the list of Home Assistant's entities is not valid: " + std::move(message));
    return base::Fail(*failed);
  }

  static bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

  // Between the elements of the list: "[", ",", "]" and where an object starts.
  base::Status between(char ch) {
    if (blank(ch))
      return {};
    if (where == Where::kBeforeList) {
      if (ch != '[')
        return fail("it is not a list");
      where = Where::kBetween;
      return {};
    }
    if (where == Where::kAfterList)
      return fail("something follows the list");
    // "]" may follow an element or come at once after "[". In "[{},]" an element is still expected
    // and one was read, so it falls to the last branch as unexpected.
    if (ch == ']' && (!expectElement || elements == 0)) {
      where = Where::kAfterList;
    } else if (ch == ',' && !expectElement) {
      expectElement = true;
    } else if (ch == '{' && expectElement) {
      where = Where::kInElement;
      // The brace was consumed here, so it is counted and stored here; the loop in feed starts
      // with the character after it.
      depth = 1;
      element = "{";
    } else {
      return fail("unexpected '" + std::string(1, ch) + "' in the list");
    }
    return {};
  }

  base::Status finishElement() {
    boost::system::error_code ec;
    const json::value state = json::parse(element, ec);
    if (ec)
      return fail(ec.message());
    classify(state, found);
    // The text is no longer needed once classified, so the reader holds one object's text at a
    // time, however long the list is.
    element.clear();
    ++elements;
    where = Where::kBetween;
    expectElement = false;
    return {};
  }

  base::Status feed(std::string_view chunk) {
    if (failed)
      return base::Fail(*failed);
    std::size_t i = 0;
    while (i < chunk.size()) {
      if (where != Where::kInElement) {
        if (auto st = between(chunk[i++]); !st)
          return st;
        continue;
      }
      // Inside an object: find its end in this chunk, if it is there.
      const std::size_t from = i;
      bool done = false;
      // For {"a":"}"} the first brace is inside a string and is passed over; the second brings
      // depth from 1 to 0. Brackets and braces share one count, and a mismatched pair is left for
      // the JSON parser to refuse.
      for (; i < chunk.size() && !done; ++i) {
        const char b = chunk[i];
        if (inString) {
          if (escaped)
            escaped = false;
          else if (b == '\\')
            escaped = true;
          else if (b == '"')
            inString = false;
        } else if (b == '"') {
          inString = true;
        } else if (b == '{' || b == '[') {
          ++depth;
        } else if ((b == '}' || b == ']') && --depth == 0) {
          done = true;
        }
      }
      // Takes in the closing brace, as i has already moved past it. When the object goes on in the
      // next chunk, this adds the part seen so far.
      element.append(chunk.substr(from, i - from));
      if (element.size() > kMaxStateBytes)
        return fail("an entity's state is larger than 1 MiB");
      if (done)
        if (auto st = finishElement(); !st)
          return st;
    }
    return {};
  }
};

StatesReader::StatesReader() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
StatesReader::~StatesReader() = default;

base::Status StatesReader::Feed(std::string_view chunk) {
  return impl_->feed(chunk);
}

base::Result<SensorChoices> StatesReader::Finish() {
  if (impl_->failed)
    return base::Fail(*impl_->failed);
  // Catches a body that stops inside the list, and an empty one, where the list never began.
  if (impl_->where != Impl::Where::kAfterList)
    return base::Fail(impl_->fail("it ends early").error());
  // The choices are moved out, so Finish is good for one successful call.
  SensorChoices out = std::move(impl_->found);
  const auto byName = [](const SensorChoice &a, const SensorChoice &b) {
    return std::tie(a.name, a.entityID) < std::tie(b.name, b.entityID);
  };
  std::sort(out.meters.begin(), out.meters.end(), byName);
  // Sensors that name "fossil" come first, then the rest, each group by name and then entity ID:
  // "Grid fossil share" stands before "Battery".
  std::sort(out.shares.begin(), out.shares.end(), [&](const auto &a, const auto &b) {
    const bool fa = namesFossil(a), fb = namesFossil(b);
    return fa != fb ? fa : byName(a, b);
  });
  return out;
}

std::expected<SensorChoices, Refusal> listSensors(const HomeAssistant &ha) {
  httpclient::Request request;
  const APIAccess api = apiAccess(ha);
  request.url = api.baseURL + "/api/states";
  request.headers.emplace_back("Authorization", "Bearer " + api.token);
  // A large installation's list takes a while to build and send.
  request.timeout = 30 * ktime::kSecond;
  StatesReader reader;
  auto response = httpclient::Get(
      request, [&](std::string_view chunk) -> base::Status { return reader.Feed(chunk); });
  if (!response)
    return std::unexpected(unreachable(response.error(), api.baseURL));
  // Looked at before Finish, so that a refused token is reported as such and not as a list that
  // ends early.
  if (response->status != 200)
    return std::unexpected(
        refusedStatus(response->status, response->statusText, "the list of its entities"));
  auto found = reader.Finish();
  if (!found)
    return std::unexpected(Refusal{found.error(), "", "Home Assistant's answer is unreadable", ""});
  return std::move(*found);
}

} // namespace kelvara
