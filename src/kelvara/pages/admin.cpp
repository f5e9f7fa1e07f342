// The administrator's side: who is the administrator (the two cookies), the
// log-in and log-out, the admin panel and the save of its form.
//
// A save refuses every mistake it can find before anything is fetched or
// written: missing fields, a date that does not parse or lies after today, an
// address that cannot be used, a form that changes nothing, and (asking Home
// Assistant once per sensor) a refused token, an unknown sensor or a wrong
// unit. Only then is the cache rebuilt and config.json written. Each refusal
// carries the message the notice shows and, where the administrator can mend
// it, a sentence of advice.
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
#include "kelvara/history/days.hpp"
#include "kelvara/history/requests.hpp"
#include "kelvara/history/sensor_check.hpp"
#include "kelvara/pages/running_state.hpp"
#include "kelvara/pages/templates.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/format.hpp"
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
                                  {"Advice", tmpl::Value(w.Advice)}});
}

// Compares in time independent of where the texts first differ, so a login
// cannot be guessed byte by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Bytes that could end or split a header line never reach a Set-Cookie line.
std::string cookieSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      continue;
    out += ch;
  }
  return out;
}

// The path under which Kelvara is served, or none: the browser then takes the
// folder of the page that set the cookie, which is that path too.
std::string cookiePath(const web::Context &c) {
  const std::string path = c.CookiePath();
  return path.empty() ? std::string() : "; path=" + path;
}

void setCookie(web::Context &c, std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  line += cookieSafe(value);
  line += cookiePath(c);
  line += "; SameSite=Lax; HttpOnly";
  c.AddHeader("Set-Cookie", line);
}

// A cookie the browser drops at once: same name and path, expired.
void clearCookie(web::Context &c, std::string_view name) {
  std::string line(name);
  line += '=';
  line += cookiePath(c);
  line += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Lax; HttpOnly";
  c.AddHeader("Set-Cookie", line);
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

Refusal refused(base::Error error, std::string advice = {}) {
  return Refusal{std::move(error), std::move(advice)};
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
  f.Texts = formTexts(shown, [](const auto &, const auto &value) -> std::string {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ktime::Instant>)
      return tools::TemplateHTMLDateFormat(value); // FormInput::kDate
    else
      return value;
  });
  const std::string &hash = running.Administrator.PasswordHash;
  f.PasswordSet = !hash.empty();
  f.PasswordPending = shown.Administrator.PasswordHash != hash;
  // Keeping means keeping the running password: offered only where that is
  // also the one shown.
  f.KeepOldPassword = f.PasswordSet && !f.PasswordPending;
  return f;
}

FormValues fromRequest(web::Context &c, const Config &running) {
  FormValues f;
  f.State = "submitted";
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
  for (const auto &[name, text] : f.Texts)
    fields.emplace_back(std::string(name), tmpl::Value(text));
  fields.emplace_back("KeepOldPassword", tmpl::Value(f.KeepOldPassword));
  fields.emplace_back("PasswordSet", tmpl::Value(f.PasswordSet));
  fields.emplace_back("Supervisor", tmpl::Value(AddonMode()));
  fields.emplace_back("PasswordPending", tmpl::Value(f.PasswordPending));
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
                 "Enter the day from which the history should be read: today or a day before.");
}

// The HTTP status at the end of an errNon200 message ("… - 401 Unauthorized"); 0 if none.
int non200Status(const base::Error &e) {
  if (!e.Is(errNon200))
    return 0;
  const std::string &m = e.message();
  const std::size_t dash = m.rfind(" - ");
  if (dash == std::string::npos)
    return 0;
  int status = 0;
  for (std::size_t i = dash + 3; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i)
    status = status * 10 + (m[i] - '0');
  return status;
}

// The advice of a save whose older days could not be read.
std::string statisticsAdvice(const std::string &why) {
  return "Older days could not be read from Home Assistant's long-term statistics (" + why +
         "), so the days before its raw history were filled in from the days around them.";
}

// The save itself; `form` is the record built from the request, complete
// once the validation has passed. `advice` gets a sentence for a save that
// succeeded with less than it could have read.
Checked saveForm(const Config &running, RunningState &state, web::Context &c, Config &form,
                 std::string &advice) {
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
        refused(errMissingField.Wrap(errMissingField.message() + ": " + std::string(missing))));

  std::optional<Refusal> refusal;
  // Dates first: a date that does not parse or lies after today is said
  // before anything else.
  forEachFormField(form, [&](const auto &field, auto &value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ktime::Instant>) {
      if (refusal)
        return;
      auto date = ktime::ParseDate(c.FormValue(field.key));
      if (!date) {
        refusal = refused(date.error());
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
  form.Administrator.PasswordHash = c.FormValue("keep_old_password").empty()
                                        ? tools::Hash(c.FormValue("password"))
                                        : running.Administrator.PasswordHash;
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
        refusal = refused(errBadHAFormat, "The address " + why +
                                              ": give the scheme, host and port only, like " +
                                              std::string(kAddressExample) + ".");
        return;
      }
      value = std::move(*fmtURL);
    }
  });
  if (refusal)
    return std::unexpected(std::move(*refusal));

  if (form.Equals(running))
    return std::unexpected(refused(errNoChanges, "Every field matches the running settings, so "
                                                 "there was nothing to save: change a field "
                                                 "first."));
  // Refused by the rebuild before any request; said here, before the sensors are asked.
  if (form.HomeAssistant.InstallationDate.IsZero())
    return std::unexpected(refused(errNoInstallDate));
  if (auto s = checkSensors(form.HomeAssistant, form.Sensors); !s)
    return s;
  form.db = running.db;

  std::lock_guard lock(state.saves);
  const UpdateTimer timer;
  std::optional<std::string> statisticsFailure;
  if (auto st = form.refreshCacheFromInstall(&statisticsFailure); !st) {
    logline::Print("Error rebuilding cache", st.error().message());
    state.updates.RecordFailure(ktime::Now(), "could not rebuild the cache after a save",
                                st.error().message(), timer.Elapsed());
    return std::unexpected(
        refused(st.error(), st.error().Is(errReplyTooLarge)
                                ? oversizeAdvice(apiAccess(form.HomeAssistant).baseURL)
                                : statusAdvice(non200Status(st.error()))));
  }
  state.updates.RecordSuccess(ktime::Now(), timer.Elapsed());
  if (auto st = WriteConfigFile(std::string(kConfigPath), form); !st)
    return std::unexpected(refused(st.error()));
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

void setAdminCookies(web::Context &c, std::string_view username, std::string_view passwordHash) {
  setCookie(c, "admin_username", username);
  setCookie(c, "admin_password_hash", passwordHash);
}

base::Status Logout(web::Context &c) {
  clearCookie(c, "admin_username");
  clearCookie(c, "admin_password_hash");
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

bool Config::IsAuthorized(web::Context &c) const {
  if (Administrator.PasswordHash.empty())
    return true;
  if (IngressAdministrator(c))
    return true;
  // Both compared in full, so neither result shows in the time taken.
  const bool user = constantTimeEquals(c.Cookie("admin_username"), Administrator.Username);
  const bool hash = constantTimeEquals(c.Cookie("admin_password_hash"), Administrator.PasswordHash);
  return user && hash;
}

base::Status Config::AdminEndpoint(web::Context &c, RunningState &state) const {
  if (c.Method() == "POST") {
    if (IsAuthorized(c)) {
      Config form;
      std::string advice;
      if (auto saved = saveForm(*this, state, c, form, advice); !saved) {
        const Refusal &r = saved.error();
        Warning w{"An error occurred!", escapeNoticeText(r.error.message()), "", false, r.advice};
        return renderAdminPage(*this, state, c, {w}, fromRequest(c, *this));
      }
      Warning w{"Restart needed", std::string(kSuccessBody), "", true, advice};
      return renderAdminPage(*this, state, c, {w}, fromConfig("pending", form, *this));
    }
    const std::string username = c.FormValue("username");
    const std::string hash = tools::Hash(c.FormValue("password"));
    const bool userOk = constantTimeEquals(username, Administrator.Username);
    const bool hashOk = constantTimeEquals(hash, Administrator.PasswordHash);
    if (userOk && hashOk) {
      setAdminCookies(c, username, hash);
      return RenderAdminPanel(c, state);
    }
    return state.RenderPage(c, "login",
                            tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                                         {"Failed", tmpl::Value(true)}}));
  }
  if (IsAuthorized(c))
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
