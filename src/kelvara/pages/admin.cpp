// The administrator's side: the log-in and log-out (admin_access.hpp keeps
// the sessions), the admin panel and the save of its form. Every request
// that changes something is refused when another site's page sent it
// (web/cross_origin.hpp).
//
// A save refuses every mistake it can find before anything is fetched or
// written: missing fields, a date that does not parse or lies after today, an
// address that cannot be used, a form that changes nothing, and (asking Home
// Assistant once per sensor) a refused token, an unknown sensor or a wrong
// unit. Only then is the cache rebuilt and config.json written. Each refusal
// carries the message the notice shows, a heading that names what failed,
// the form field at fault and, where the administrator can mend it, a
// sentence of advice.
#include "kelvara/pages/admin.hpp"

#include "kelvara/config/supervisor.hpp"
#include "kelvara/pages/ingress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "kelvara/cache/database.hpp"
#include "kelvara/config/password.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/requests.hpp"
#include "kelvara/history/sensor_check.hpp"
#include "kelvara/pages/admin_access.hpp"
#include "kelvara/pages/running_state.hpp"
#include "kelvara/pages/templates.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/format.hpp"
#include "platform/web/cross_origin.hpp"
#include "platform/web/web.hpp"
#include "tools/tools.hpp"

namespace kelvara {

namespace {

constexpr std::string_view kConfigPath = "./config.json";
constexpr std::string_view kThemesFolder = "./templates";

constexpr std::string_view kSuccessBody =
    "In order to apply changes, please <b>restart Kelvara</b>.<br>If you're running via Docker, "
    "click <a href='./restart'>here</a> to restart automatically.";

tmpl::Value warningValue(const Warning &w) {
  return tmpl::Value::MakeRecord({{"Header", tmpl::Value(w.Header)},
                                  {"Body", tmpl::Value(w.Body)},
                                  {"BodyHTML", tmpl::Value::HTML(w.BodyHTML)},
                                  {"IsSuccess", tmpl::Value(w.IsSuccess)},
                                  {"IsInfo", tmpl::Value(w.IsInfo)},
                                  {"Advice", tmpl::Value(w.Advice)}});
}

base::Result<tmpl::Value> listThemes() {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::string(kThemesFolder), ec);
  if (ec)
    return base::Fail("open " + std::string(kThemesFolder) + ": " + ec.message());
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return base::Fail("readdir " + std::string(kThemesFolder) + ": " + ec.message());
    // Our own stat, in 64-bit times: the C++ library's status() of a 32-bit
    // ARM build fails for a link to a folder changed after 2038.
    struct stat st {};
    const bool isDir = ::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({it->path().filename().string(), isDir});
  }
  if (ec)
    return base::Fail("readdir " + std::string(kThemesFolder) + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.name < b.name; });
  tmpl::Value::List list;
  list.reserve(entries.size());
  for (const Entry &e : entries)
    list.push_back(
        tmpl::Value::MakeRecord({{"Name", tmpl::Value(e.name)}, {"IsDir", tmpl::Value(e.isDir)}}));
  return tmpl::Value(std::move(list));
}

constexpr std::string_view kAddressExample = "http://homeassistant.local:8123";

Refusal refused(base::Error error, std::string header, std::string field = {},
                std::string advice = {}) {
  return Refusal{std::move(error), std::move(advice), std::move(header), std::move(field)};
}

// The admin form's values as the page shows them: "running" (the running
// configuration), "submitted" (what a failed save posted, the password
// aside) or "pending" (what a successful save wrote, in force after the
// restart).
struct FormValues {
  std::string State;
  /// Each form field's name in page data and its text, in form order.
  std::vector<std::pair<std::string_view, std::string>> Texts;
  bool KeepOldPassword = false; ///< the box starts ticked
  bool PasswordSet = false;     ///< the running configuration has a password
  bool PasswordPending = false; ///< the pending configuration has another one
  std::string Invalid;          ///< the form field a failed save found at fault
  /// "pending": the page-data names of the fields whose saved value differs
  /// from the running one.
  std::vector<std::string_view> Changed;
};

// The texts of the form fields of `config`, in form order: what `text` gives
// for each field and its value.
template <class Text> auto formTexts(const Config &config, Text text) {
  std::vector<std::pair<int, std::pair<std::string_view, std::string>>> ordered;
  forEachFormField(config, [&](const auto &field, const auto &value) {
    ordered.push_back({field.formOrder, {field.name, text(field, value)}});
  });
  std::sort(ordered.begin(), ordered.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, std::string>> texts;
  texts.reserve(ordered.size());
  for (auto &entry : ordered)
    texts.push_back(std::move(entry.second));
  return texts;
}

FormValues fromConfig(std::string state, const Config &shown, const Config &running) {
  FormValues f;
  f.State = std::move(state);
  const auto shownText = [](const auto &, const auto &value) -> std::string {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ktime::Instant>)
      return tools::TemplateHTMLDateFormat(value); // FormInput::kDate
    else
      return value;
  };
  f.Texts = formTexts(shown, shownText);
  if (f.State == "pending") {
    const auto before = formTexts(running, shownText);
    for (std::size_t i = 0; i < f.Texts.size() && i < before.size(); ++i)
      if (f.Texts[i].second != before[i].second)
        f.Changed.push_back(f.Texts[i].first);
  }
  const std::string &hash = running.Administrator.PasswordHash;
  f.PasswordSet = !hash.empty();
  f.PasswordPending = shown.Administrator.PasswordHash != hash;
  // Keeping means keeping the running password: offered only where that is
  // also the one shown.
  f.KeepOldPassword = f.PasswordSet && !f.PasswordPending;
  return f;
}

FormValues fromRequest(web::Context &c, const Config &running, std::string invalid) {
  FormValues f;
  f.State = "submitted";
  f.Invalid = std::move(invalid);
  f.Texts = formTexts(running, [&c](const auto &field, const auto &) -> std::string {
    return c.FormValue(field.key);
  });
  f.PasswordSet = !running.Administrator.PasswordHash.empty();
  f.KeepOldPassword = f.PasswordSet && !c.FormValue("keep_old_password").empty();
  return f;
}

tmpl::Value formValue(const FormValues &f) {
  tmpl::Value::Record fields{
      {"State", tmpl::Value(f.State)},
      {"Pending", tmpl::Value(f.State == "pending")},
      {"Submitted", tmpl::Value(f.State == "submitted")},
  };
  tmpl::Value::Map changed;
  for (const auto &[name, text] : f.Texts) {
    fields.emplace_back(std::string(name), tmpl::Value(text));
    changed.emplace(std::string(name), tmpl::Value(std::find(f.Changed.begin(), f.Changed.end(),
                                                             name) != f.Changed.end()));
  }
  fields.emplace_back("KeepOldPassword", tmpl::Value(f.KeepOldPassword));
  fields.emplace_back("PasswordSet", tmpl::Value(f.PasswordSet));
  fields.emplace_back("Supervisor", tmpl::Value(AddonMode()));
  fields.emplace_back("PasswordPending", tmpl::Value(f.PasswordPending));
  fields.emplace_back("Invalid", tmpl::Value(f.Invalid));
  fields.emplace_back("Changed", tmpl::Value(std::move(changed)));
  return tmpl::Value::MakeRecord(std::move(fields));
}

// A date entered in the panel is a calendar date; it may be today at the
// latest, today being the local date of the machine.
std::optional<Refusal> futureDate(const ktime::Instant &parsed) {
  const ktime::Date date = parsed.CalendarDate();
  const ktime::Date today = ktime::Now().In(ktime::Zone::Local()).CalendarDate();
  if (date.Days() <= today.Days())
    return std::nullopt;
  return refused(errFutureDate.Wrap(errFutureDate.message() + ": " + ktime::FormatDate(date) +
                                    " is after today, " + ktime::FormatDate(today)),
                 "The installation date lies in the future", "installation_date",
                 "Enter the day from which the history should be read: today or a day before.");
}

// A failed cache rebuild as the notice says it: a status of Home Assistant
// in the words of its advice (the history requests' errNon200 ends in
// "… - 401 Unauthorized"), a reply far too large as such, anything else as
// the history client said it.
Refusal rebuildFailed(const base::Error &e, const HomeAssistant &ha) {
  if (e.Is(errReplyTooLarge))
    return unreachable(e, apiAccess(ha).baseURL);
  if (e.Is(errNon200)) {
    const std::string &m = e.message();
    const std::size_t dash = m.rfind(" - ");
    const std::string statusText = dash == std::string::npos ? "" : m.substr(dash + 3);
    int status = 0;
    for (std::size_t i = 0; i < statusText.size() && statusText[i] >= '0' && statusText[i] <= '9';
         ++i)
      status = status * 10 + (statusText[i] - '0');
    if (status != 0)
      return refusedStatus(status, statusText, "the history");
  }
  return refused(e, "The history could not be read");
}

// The password a save writes: its hash, and whether it is the running
// password (kept, or typed again), so that it alone is no change.
struct NewPassword {
  std::string hash;
  bool same = false;
};

// The running hash kept, a typed password that is the running one, or a new
// hash. A running hash of the older form is replaced by `renewed` (the
// session's new hash of it) or by a new hash of the typed password.
std::expected<NewPassword, Refusal> newPassword(const Config &running, web::Context &c,
                                                const std::string &renewed) {
  const std::string &current = running.Administrator.PasswordHash;
  const bool legacy = IsLegacyPasswordHash(current);
  if (!c.FormValue("keep_old_password").empty()) {
    if (current.empty())
      return std::unexpected(
          refused(errNoPasswordToKeep, "There is no password to keep", "password",
                  "Choose a password: until one is saved, the admin panel is open to everyone."));
    return NewPassword{legacy && !renewed.empty() ? renewed : current, true};
  }
  const std::string password = c.FormValue("password");
  if (password.empty() && current.empty())
    return std::unexpected(refused(errMissingField.Wrap(errMissingField.message() + ": password"),
                                   "A required field is empty", "password"));
  const bool same = VerifyPassword(password, current);
  if (same && !legacy)
    return NewPassword{current, true};
  auto hash = HashPassword(password);
  if (!hash)
    return std::unexpected(refused(hash.error(), "The password could not be stored", "password"));
  return NewPassword{std::move(*hash), same};
}

// The advice of a save whose older days could not be read.
std::string statisticsAdvice(const std::string &why) {
  return "Older days could not be read from Home Assistant's long-term statistics (" + why +
         "), so the days before its raw history were filled in from the days around them.";
}

// The save itself; `form` is the record built from the request, complete
// once the validation has passed. `advice` gets a sentence for a save that
// succeeded with less than it could have read; `renewedHash` is the
// session's new hash of a stored password of the older form.
Checked saveForm(const Config &running, RunningState &state, web::Context &c, Config &form,
                 std::string &advice, const std::string &renewedHash) {
  // An add-on left without an address and a token of its own reads Home
  // Assistant through the Supervisor (config/supervisor.hpp).
  bool throughSupervisor = AddonMode();
  forEachFormField(form, [&](const auto &field, const auto &) {
    if (field.fromSupervisor && !c.FormValue(field.key).empty())
      throughSupervisor = false;
  });
  // The first missing field in form order.
  std::string_view missing;
  int missingOrder = 0;
  forEachFormField(form, [&](const auto &field, const auto &) {
    if (throughSupervisor && field.fromSupervisor)
      return;
    if (field.required && c.FormValue(field.key).empty() &&
        (missing.empty() || field.formOrder < missingOrder)) {
      missing = field.key;
      missingOrder = field.formOrder;
    }
  });
  if (!missing.empty())
    return std::unexpected(
        refused(errMissingField.Wrap(errMissingField.message() + ": " + std::string(missing)),
                "A required field is empty", std::string(missing)));

  std::optional<Refusal> refusal;
  // Dates first: a date that does not parse or lies after today is said
  // before anything else.
  forEachFormField(form, [&](const auto &field, auto &value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ktime::Instant>) {
      if (refusal)
        return;
      auto date = ktime::ParseDate(c.FormValue(field.key));
      if (!date) {
        refusal =
            refused(date.error(), "The installation date is not a date", std::string(field.key));
        return;
      }
      const ktime::Instant parsedTime = dayStart(*date);
      if (auto future = futureDate(parsedTime)) {
        refusal = std::move(*future);
        return;
      }
      value = parsedTime;
    }
  });
  if (refusal)
    return std::unexpected(std::move(*refusal));

  forEachFormField(form, [&](const auto &field, auto &value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
      if (field.form == FormInput::kText)
        value = c.FormValue(field.key);
    }
  });
  form.Dashboard.HeaderLinks = running.Dashboard.HeaderLinks;
  form.Dashboard.FooterLinks = running.Dashboard.FooterLinks;
  auto password = newPassword(running, c, renewedHash);
  if (!password)
    return std::unexpected(std::move(password.error()));
  form.Administrator.PasswordHash = std::move(password->hash);
  forEachFormField(form, [&](const auto &field, auto &value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
      if (field.form != FormInput::kAddress || refusal)
        return;
      // Left empty in the file too: the Supervisor's token is never written there.
      if (throughSupervisor && field.fromSupervisor) {
        value.clear();
        return;
      }
      const std::string typedURL = c.FormValue(field.key);
      auto fmtURL = formatURL(typedURL);
      if (const std::string why = addressProblem(typedURL, fmtURL ? *fmtURL : ""); !why.empty()) {
        refusal = refused(errBadHAFormat, "The Home Assistant address cannot be used",
                          std::string(field.key),
                          "The address " + why + ": give the scheme, host and port only, like " +
                              std::string(kAddressExample) + ".");
        return;
      }
      value = std::move(*fmtURL);
    }
  });
  if (refusal)
    return std::unexpected(std::move(*refusal));

  // The unit the meter had at the last save; the sensor check below finds it anew.
  if (form.Sensors.PolledSmartEnergySummation == running.Sensors.PolledSmartEnergySummation)
    form.Sensors.PolledSmartEnergySummationUnit = running.Sensors.PolledSmartEnergySummationUnit;

  // The running password in its new form is no change on its own: it is
  // written with the next save that changes something.
  Config compared = form;
  if (password->same)
    compared.Administrator.PasswordHash = running.Administrator.PasswordHash;
  if (compared.Equals(running))
    return std::unexpected(refused(errNoChanges, "Nothing to save", "",
                                   "Every field matches the running settings, so there was "
                                   "nothing to save: change a field first."));
  // Refused by the rebuild before any request; said here, before the sensors are asked.
  if (form.HomeAssistant.InstallationDate.IsZero())
    return std::unexpected(
        refused(errNoInstallDate, "The installation date is not set", "installation_date"));
  auto unit = checkSensors(form.HomeAssistant, form.Sensors);
  if (!unit)
    return std::unexpected(std::move(unit.error()));
  form.Sensors.PolledSmartEnergySummationUnit = *unit;
  form.db = running.db;

  std::lock_guard lock(state.saves);
  const UpdateTimer timer;
  std::optional<std::string> statisticsFailure;
  if (auto st = form.refreshCacheFromInstall(&statisticsFailure); !st) {
    logline::Print("Error rebuilding cache", st.error().message());
    state.updates.RecordFailure(ktime::Now(), "could not rebuild the cache after a save",
                                st.error().message(), timer.Elapsed());
    return std::unexpected(rebuildFailed(st.error(), form.HomeAssistant));
  }
  state.updates.RecordSuccess(ktime::Now(), timer.Elapsed());
  if (auto st = WriteConfigFile(std::string(kConfigPath), form); !st)
    return std::unexpected(refused(st.error(), "The settings could not be written"));
  if (statisticsFailure)
    advice = statisticsAdvice(*statisticsFailure);
  return {};
}

base::Status renderAdminPage(const Config &running, const RunningState &state, web::Context &c,
                             const std::vector<Warning> &warning, const FormValues &values) {
  auto dirs = listThemes();
  if (!dirs)
    return base::Fail(dirs.error());
  tmpl::Value::Map data{
      {"Defaults", getTemplateDefaults(running)},
      {"Themes", std::move(*dirs)},
      {"Config", recordValue(running)},
      {"Form", formValue(values)},
  };
  if (!warning.empty()) {
    Warning first = warning.front();
    first.BodyHTML = first.Body;
    data.emplace("Warning", warningValue(first));
  }
  return state.RenderPage(c, "admin", tmpl::Value(std::move(data)));
}

} // namespace

std::string escapeNoticeText(std::string_view notice) {
  std::string out;
  out.reserve(notice.size());
  text::AppendHTMLEscape(out, notice);
  return out;
}

bool refuseCrossOrigin(web::Context &c) {
  const auto why = web::CrossOriginRefusal(c);
  if (why)
    c.Text(403, std::string(*why));
  return why.has_value();
}

base::Status Logout(web::Context &c, RunningState &state) {
  if (refuseCrossOrigin(c))
    return {};
  state.access.LogOut(c);
  c.Redirect(303, c.LinkBase() + "admin");
  return {};
}

std::string addressProblem(std::string_view typed, std::string_view formatted) {
  std::string_view t = typed;
  const bool lowerScheme = t.starts_with("http://") || t.starts_with("https://");
  if (!lowerScheme &&
      (text::StartsWithIgnoreCase(t, "http://") || text::StartsWithIgnoreCase(t, "https://")))
    return "writes its scheme in capitals: write http:// or https:// in lower case";
  if (const std::size_t sep = t.find("://");
      !lowerScheme && sep != std::string_view::npos && t.find('/') > sep)
    return "starts with \"" + std::string(t.substr(0, sep + 3)) +
           "\": only http:// and https:// are supported";

  // formatURL refuses what is left after the authority; say what that is.
  std::string_view rest = lowerScheme ? t.substr(t.find("://") + 3) : t;
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view after = end == std::string_view::npos ? "" : rest.substr(end);
  if (rest.substr(0, end).empty())
    return "has no host name";
  if (formatted.empty()) {
    const std::size_t q = after.find_first_of("?#");
    return "has a path (" + std::string(after.substr(0, q)) + ")";
  }
  if (after.starts_with('?') || after.starts_with("/?"))
    return "has a query (" + std::string(after.substr(after.find('?'))) + ")";
  if (after.starts_with('#') || after.starts_with("/#"))
    return "has a fragment (" + std::string(after.substr(after.find('#'))) + ")";

  auto url = boost::urls::parse_absolute_uri(formatted);
  if (!url)
    return "is not a valid address (" + url.error().message() + ")";
  if (url->host().empty())
    return "has no host name";
  return {};
}

bool Config::IsAuthorized(web::Context &c, RunningState &state) const {
  if (Administrator.PasswordHash.empty())
    return true;
  if (IngressAdministrator(c))
    return true;
  return state.access.IsAuthorized(c, Administrator);
}

base::Status Config::AdminEndpoint(web::Context &c, RunningState &state) const {
  if (c.Method() == "POST") {
    if (refuseCrossOrigin(c))
      return {};
    if (IsAuthorized(c, state)) {
      const auto session = state.access.CurrentSession(c);
      Config form;
      std::string advice;
      if (auto saved =
              saveForm(*this, state, c, form, advice, session ? session->renewedPasswordHash : "");
          !saved) {
        const Refusal &r = saved.error();
        Warning w{r.header.empty() ? "The settings could not be saved" : r.header,
                  escapeNoticeText(r.error.message()), "", false, r.advice};
        w.IsInfo = r.error.Is(errNoChanges);
        return renderAdminPage(*this, state, c, {w}, fromRequest(c, *this, r.field));
      }
      Warning w{"Restart needed", std::string(kSuccessBody), "", true, advice};
      return renderAdminPage(*this, state, c, {w}, fromConfig("pending", form, *this));
    }
    const AdminAccess::LogInResult in = state.access.LogIn(c, Administrator);
    switch (in.outcome) {
    case AdminAccess::Outcome::kLoggedIn:
      return RenderAdminPanel(c, state);
    case AdminAccess::Outcome::kRefused:
      return state.RenderPage(
          c, "login",
          tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                       {"Failed", tmpl::Value(true)},
                                       {"Throttled", tmpl::Value(true)},
                                       {"RetryAfter", tmpl::Value(describeWait(in.wait))}}));
    case AdminAccess::Outcome::kWrong:
      break;
    }
    return state.RenderPage(c, "login",
                            tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                                         {"Failed", tmpl::Value(true)}}));
  }
  if (IsAuthorized(c, state))
    return RenderAdminPanel(c, state);
  return state.RenderPage(c, "login", TemplateDefaultsMap(*this));
}

base::Status Config::RenderAdminPanel(web::Context &c, const RunningState &state) const {
  return RenderAdminPanel(c, state, {});
}

base::Status Config::RenderAdminPanel(web::Context &c, const RunningState &state,
                                      const std::vector<Warning> &warning) const {
  return renderAdminPage(*this, state, c, warning, fromConfig("running", *this, *this));
}

} // namespace kelvara
