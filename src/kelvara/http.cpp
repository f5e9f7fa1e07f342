/*
 * Serves the dashboard, the log-in and the admin panel by turning a Config and the cached history
 * into template values and rendering them through one shared engine. UsePageEngine must have run
 * before the first page, as RenderPage answers with an error until then. A GET of the admin page
 * leads to the log-in or the panel; a POST is a save when its cookies match the stored
 * administrator and a log-in attempt otherwise. A save builds a second Config from the form,
 * checks it against the running one, rebuilds the cache and writes config.json last. The running
 * Config is never changed, which is why the success notice asks for a restart.
 */
#include "kelvara/http.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "kelvara/api.hpp"
#include "kelvara/database.hpp"
#include "kelvara/update_status.hpp"
#include "platform/log/log.hpp"
#include "platform/template/engine.hpp"
#include "platform/web/web.hpp"
#include "tools/tools.hpp"

namespace kelvara {

namespace {

// Borrowed, not owned: the engine passed to UsePageEngine has to outlive every RenderPage call.
const tmpl::Engine *pageEngine = nullptr;

// Both paths are relative, so they depend on the working directory the process runs in.
constexpr std::string_view kConfigPath = "./config.json";
constexpr std::string_view kThemesFolder = "./templates";

// Reaches the page as unescaped HTML through Warning.Body, so nothing taken from a request may be
// added to it.
constexpr std::string_view kSuccessBody =
    "In order to apply changes, please <b>restart Kelvara</b>.<br>If you're running via Docker, "
    "click <a href='./restart'>here</a> to restart automatically.";

// Passed to the template as an ordinary value, not as HTML, so markup put in here would not be
// marked as such.
constexpr std::string_view kNoInstallDateError =
    "The installation date is not set! This is normal if you've just updated from v0.1 to v0.2.";

// The form fields a save needs, in the order their absence is reported.
constexpr std::string_view kRequiredFields[] = {"base_url",
                                                "api_key",
                                                "polled_smart_energy_summation",
                                                "fossil_percentage",
                                                "username",
                                                "theme",
                                                "name",
                                                "installation_date"};

tmpl::Value linkValue(const Link &l) {
  return tmpl::Value::MakeRecord({{"Label", tmpl::Value(l.Label)},
                                  {"Destination", tmpl::Value(l.Destination)},
                                  {"NewTab", tmpl::Value(l.NewTab)},
                                  {"Primary", tmpl::Value(l.Primary)}});
}

// An absent list reaches the templates as nil, a present one as a list.
tmpl::Value linksValue(const LinkList &links) {
  if (!links)
    return tmpl::Value();
  // A list that is present but has no links stays an empty list, distinct from the nil above.
  tmpl::Value::List list;
  list.reserve(links->size());
  for (const Link &l : *links)
    list.push_back(linkValue(l));
  return tmpl::Value(std::move(list));
}

// Carries the API key and the password hash along with the rest, so it goes only into the data
// RenderAdminPanel builds, never into getTemplateDefaults, which the dashboard and the log-in page
// use too.
tmpl::Value configValue(const Config &c) {
  const auto &ha = c.HomeAssistant;
  const auto &s = c.Sensors;
  const auto &a = c.Administrator;
  const auto &d = c.Dashboard;
  return tmpl::Value::MakeRecord({
      {"HomeAssistant",
       tmpl::Value::MakeRecord({{"InstallationDate", tmpl::Value(ha.InstallationDate)},
                                {"BaseURL", tmpl::Value(ha.BaseURL)},
                                {"APIKey", tmpl::Value(ha.APIKey)}})},
      {"Sensors", tmpl::Value::MakeRecord(
                      {{"PolledSmartEnergySummation", tmpl::Value(s.PolledSmartEnergySummation)},
                       {"FossilPercentage", tmpl::Value(s.FossilPercentage)}})},
      {"Administrator", tmpl::Value::MakeRecord({{"Username", tmpl::Value(a.Username)},
                                                 {"PasswordHash", tmpl::Value(a.PasswordHash)}})},
      {"Dashboard", tmpl::Value::MakeRecord({{"Name", tmpl::Value(d.Name)},
                                             {"Theme", tmpl::Value(d.Theme)},
                                             {"FooterLinks", linksValue(d.FooterLinks)},
                                             {"HeaderLinks", linksValue(d.HeaderLinks)}})},
  });
}

tmpl::Value warningValue(const Warning &w) {
  return tmpl::Value::MakeRecord({{"Header", tmpl::Value(w.Header)},
                                  {"Body", tmpl::Value(w.Body)},
                                  {"BodyHTML", tmpl::Value::HTML(w.BodyHTML)},
                                  {"IsSuccess", tmpl::Value(w.IsSuccess)}});
}

tmpl::Value floatList(const std::vector<float> &values) {
  tmpl::Value::List list;
  list.reserve(values.size());
  for (float v : values)
    list.push_back(tmpl::Value(v));
  return tmpl::Value(std::move(list));
}

// Rounds to the nearest float as IEEE 754 does, also beyond the float range
// (where a plain cast is undefined): from half an ulp past the largest float on,
// the result is an infinity.
float narrowToFloat(double x) {
  // Halfway between the largest float, 0x1.fffffep127, and the next step, 2^128. A tie rounds to
  // even, which here means upwards, so the bound itself already gives infinity: 3.5e38 becomes
  // infinity, while 3.4e38 is cast as usual. NaN fails both comparisons and passes through the
  // cast as NaN.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (x >= kOverflow)
    return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow)
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// Compares in time independent of where the texts first differ, so a login
// cannot be guessed byte by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths settle the result here, because the loop pads the shorter text with zero
  // bytes: "ab" and "ab" followed by a NUL would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and the loop has no early exit; a break at the first
    // mismatch would bring back the timing difference.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Bytes that could end or split a header line never reach a Set-Cookie line.
std::string cookieSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Where char is signed, bytes of UTF-8 text above 0x7f are negative and would fall under the
    // 0x20 test; the cast keeps them in the cookie.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      continue;
    out += ch;
  }
  return out;
}

// Sends one cookie per header line, as Set-Cookie requires. Without Expires or Max-Age it lasts
// for the browser's session, and HttpOnly keeps page scripts from reading it. Only the value is
// filtered, so `name` has to be a plain literal, as in setAdminCookies.
void setCookie(web::Context &c, std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  line += cookieSafe(value);
  line += "; path=/; SameSite=Lax; HttpOnly";
  c.AddHeader("Set-Cookie", line);
}

// Lists every entry of the themes folder, files included, and leaves it to IsDir to tell them
// apart. A folder that cannot be opened or read to its end is an error, not a shorter list.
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
    // A separate error code, so that an entry whose type cannot be read, such as a dangling link,
    // is listed with isDir false and does not look like a failed directory read.
    std::error_code type_ec;
    entries.push_back({it->path().filename().string(), it->is_directory(type_ec)});
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops; this
  // check tells that apart from having read the whole folder.
  if (ec)
    return base::Fail("readdir " + std::string(kThemesFolder) + ": " + ec.message());
  // Directory order is unspecified, so sorting by bytes keeps the list the same from one request
  // to the next.
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.name < b.name; });
  tmpl::Value::List list;
  list.reserve(entries.size());
  for (const Entry &e : entries)
    list.push_back(
        tmpl::Value::MakeRecord({{"Name", tmpl::Value(e.name)}, {"IsDir", tmpl::Value(e.isDir)}}));
  return tmpl::Value(std::move(list));
}

// "DD/MM" of a local day, as the dashboard labels its days.
std::string dayLabel(const ktime::Instant &t) {
  const ktime::Date day = localDate(t);
  // Five characters and the terminator fit in eight bytes because the remainders hold both numbers
  // to two digits: 3 May gives "03/05".
  char label[8];
  std::snprintf(label, sizeof label, "%02d/%02d", day.Day() % 100, day.Month() % 100);
  return label;
}

// "HH:MM" of a local time.
std::string clockTime(const ktime::Instant &t) {
  // The instant is moved to the machine's zone first, so the text matches the local days of
  // dayLabel.
  const ktime::Civil c = t.In(ktime::Zone::Local()).ToCivil();
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", c.hour % 100, c.minute % 100);
  return text;
}

// The dashboard's "Update": how fresh the figures are. `newestDay` is the
// label of the last cached day, empty without rows.
tmpl::Value updateValue(const UpdateSnapshot &status, const std::string &newestDay) {
  const std::string today = dayLabel(ktime::Now());
  // Labels are compared as text, so newestDay must come from dayLabel as well. An empty label
  // never counts as current.
  const bool current = !newestDay.empty() && newestDay == today;
  const auto &failure = status.LastFailure;
  // Gives, for example, "03/05 14:07".
  const auto stamp = [](const ktime::Instant &t) { return dayLabel(t) + " " + clockTime(t); };
  // Texts without a source are empty strings, while LastSuccess itself is nil. Stale is true after
  // a failure, even with today's row present, or when the newest row is from another day. An empty
  // cache without a failure is neither Current nor Stale.
  return tmpl::Value(tmpl::Value::Map{
      {"LastSuccess", status.LastSuccess ? tmpl::Value(*status.LastSuccess) : tmpl::Value()},
      {"LastSuccessTime", status.LastSuccess ? clockTime(*status.LastSuccess) : std::string()},
      {"LastSuccessDay", status.LastSuccess ? dayLabel(*status.LastSuccess) : std::string()},
      {"Failed", tmpl::Value(failure.has_value())},
      {"FailedAt", failure ? stamp(failure->At) : std::string()},
      {"FailingSince", failure ? stamp(failure->Since) : std::string()},
      {"Reason", failure ? failure->Reason : std::string()},
      {"Today", today},
      {"NewestDay", newestDay},
      {"Current", tmpl::Value(current)},
      {"Stale", tmpl::Value(failure.has_value() || (!newestDay.empty() && !current))},
  });
}

// The page data of "index": the cached days, their means and the update status.
base::Result<tmpl::Value> indexPageData(const Config &config) {
  // The status first: a page built from it and rows read after it is never
  // fresher in its claim than in its figures.
  const UpdateSnapshot status = config.updates ? config.updates->Read() : UpdateSnapshot{};
  // An unreadable cache fails the whole page; a readable one without rows still gives a page, with
  // empty lists and means of 0.
  auto entries = config.readHistory();
  if (!entries)
    return base::Fail(entries.error());

  tmpl::Value::List labels;
  std::vector<float> greenEnergyPercents;
  std::vector<float> greenEnergyConsumptionAbsolute;
  std::vector<float> energyConsumptions;
  std::string newestDay;
  labels.reserve(entries->size());
  for (const HistoryEntry &e : *entries) {
    // Overwritten on each pass, so after the loop it holds the label of the last row; this relies
    // on readHistory returning the newest day last, as do the means below.
    newestDay = dayLabel(ktime::Instant::FromUnix(e.Date, 0, ktime::Zone::Local()));
    labels.push_back(tmpl::Value(newestDay));
    greenEnergyPercents.push_back(e.GreenEnergyPercentage);
    // The share becomes an amount in the meter's own unit: 40 percent of 12.5 gives 5. This list,
    // not the percentages, goes out under "GreenEnergyPercents".
    greenEnergyConsumptionAbsolute.push_back(e.GreenEnergyPercentage / 100.0f *
                                             e.PolledSmartEnergySummation);
    energyConsumptions.push_back(e.PolledSmartEnergySummation);
  }
  const float perDayUsage = averageExcludingCurrentDay(energyConsumptions);
  // The mean of the daily percentages, each day counting the same however much was used on it.
  const float greenMean = averageExcludingCurrentDay(greenEnergyPercents);

  return tmpl::Value(tmpl::Value::Map{
      {"Defaults", getTemplateDefaults(config)},
      {"Labels", tmpl::Value(std::move(labels))},
      {"GreenEnergyPercents", floatList(greenEnergyConsumptionAbsolute)},
      {"EnergyConsumptions", floatList(energyConsumptions)},
      {"GreenEnergyPercent", tmpl::Value(greenMean)},
      {"PerDayUsage", tmpl::Value(perDayUsage)},
      {"Update", updateValue(status, newestDay)},
  });
}

// Saves run one at a time, so config.json always ends up holding one whole record
// and two rebuilds never interleave their rows.
std::mutex saveMutex;

} // namespace

void UsePageEngine(const tmpl::Engine &engine) {
  pageEngine = &engine;
}

base::Status RenderPage(web::Context &c, std::string_view page, const tmpl::Value &data) {
  if (pageEngine == nullptr)
    return base::Fail("render: no template engine");
  // Rendered into a string first, so a template that fails halfway leaves the response untouched
  // for the caller's error.
  std::string out;
  if (auto st = pageEngine->Render(out, page, data, "base"); !st)
    return st;
  c.Html(std::move(out));
  return {};
}

tmpl::Value getTemplateDefaults(const Config &config) {
  return tmpl::Value(tmpl::Value::Map{
      {"DashboardName", tmpl::Value(config.Dashboard.Name)},
      {"HeaderLinks", linksValue(config.Dashboard.HeaderLinks)},
      {"FooterLinks", linksValue(config.Dashboard.FooterLinks)},
  });
}

tmpl::Value TemplateDefaultsMap(const Config &config) {
  return tmpl::Value(tmpl::Value::Map{{"Default", getTemplateDefaults(config)}});
}

// The last element is dropped by position, without looking at its date, so callers must pass the
// days in order. Fewer than two values leave nothing to average and give 0, which also avoids a
// division by zero.
float averageExcludingCurrentDay(std::span<const float> data) {
  if (data.size() < 2)
    return 0;
  const std::size_t num = data.size() - 1;
  float sum = 0;
  for (std::size_t i = 0; i < num; ++i)
    sum += data[i];
  const float avg = sum / static_cast<float>(num);
  // Scaled, floored and scaled back: 1, 2, 2.5 and a current day of 9 average to 1.8333, then 183,
  // then 1.83. The product is formed in double so it cannot overflow before narrowToFloat handles
  // the range.
  return narrowToFloat(std::floor(static_cast<double>(avg) * 100)) / 100.0f;
}

// Each input character is looked at once, so the ampersands this adds are not escaped again: "<b>"
// becomes "&lt;b&gt;".
std::string escapeNoticeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    default:
      out += ch;
    }
  }
  return out;
}

// IsAuthorized reads the cookies back under these same two names, so a rename has to be made in
// both places.
void setAdminCookies(web::Context &c, std::string_view username, std::string_view passwordHash) {
  setCookie(c, "admin_username", username);
  setCookie(c, "admin_password_hash", passwordHash);
}

// Both functions check their arguments themselves and answer a misuse with an error. Their results
// are marked as HTML, so the text the tools helpers return has to be valid markup.
void AddTemplateFunctions(tmpl::Engine &engine) {
  engine.AddFunc("divide", [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
    if (args.size() != 2)
      return base::Fail("wrong number of args for divide: want 2 got " +
                        std::to_string(args.size()));
    float operands[2];
    for (std::size_t i = 0; i < 2; ++i) {
      const tmpl::Value &v = args[i];
      // A float32 is taken as it is; other floats and integers are narrowed to float, so large
      // integers may lose their last digits.
      if (v.kind() == tmpl::Value::Kind::kFloat32)
        operands[i] = v.AsFloat32();
      else if (v.IsFloat())
        operands[i] = static_cast<float>(v.AsFloat());
      else if (v.kind() == tmpl::Value::Kind::kInt)
        operands[i] = static_cast<float>(v.AsInt());
      else
        return base::Fail("divide: argument " + std::to_string(i + 1) + " is not a number");
    }
    return tmpl::Value::HTML(tools::TemplateDivide(operands[0], operands[1]));
  });
  engine.AddFunc("HTMLDateFormat",
                 [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
                   if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kInstant)
                     return base::Fail("HTMLDateFormat: want one instant argument");
                   return tmpl::Value::HTML(tools::TemplateHTMLDateFormat(args[0].AsInstant()));
                 });
}

bool Config::IsAuthorized(web::Context &c) const {
  // With no password stored there is nothing to log in against, so every request counts as the
  // administrator's.
  if (Administrator.PasswordHash.empty())
    return true;
  // Both compared in full, so neither result shows in the time taken.
  const bool user = constantTimeEquals(c.Cookie("admin_username"), Administrator.Username);
  const bool hash = constantTimeEquals(c.Cookie("admin_password_hash"), Administrator.PasswordHash);
  return user && hash;
}

base::Status Config::AdminEndpoint(web::Context &c) const {
  if (c.Method() == "POST") {
    if (IsAuthorized(c)) {
      Warning w;
      if (auto st = saveAdminForm(c); !st) {
        // The message can repeat what was typed into the form and the panel inserts the body
        // unescaped, so it is escaped here.
        w = Warning{"An error occurred!", escapeNoticeText(st.error().message()), "", false};
      } else {
        w = Warning{"Restart needed", std::string(kSuccessBody), "", true};
      }
      return RenderAdminPanel(c, {w});
    }
    const std::string username = c.FormValue("username");
    // The stored record holds only a hash, so the typed password is hashed the same way before the
    // comparison.
    const std::string hash = tools::Hash(c.FormValue("password"));
    const bool userOk = constantTimeEquals(username, Administrator.Username);
    const bool hashOk = constantTimeEquals(hash, Administrator.PasswordHash);
    if (userOk && hashOk) {
      // The cookies count from the next request on; this one still carries its old ones, so the
      // panel is rendered directly and not by way of IsAuthorized.
      setAdminCookies(c, username, hash);
      return RenderAdminPanel(c);
    }
    return RenderPage(c, "login",
                      tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                                   {"Failed", tmpl::Value(true)}}));
  }
  if (IsAuthorized(c))
    return RenderAdminPanel(c);
  return RenderPage(c, "login", TemplateDefaultsMap(*this));
}

base::Status Config::RenderAdminPanel(web::Context &c) const {
  return RenderAdminPanel(c, {});
}

// Does not check the log-in itself: callers must have done so. Of `warning` only the first entry
// is shown, and an empty vector leaves the key "Warning" out of the page data.
base::Status Config::RenderAdminPanel(web::Context &c, const std::vector<Warning> &warning) const {
  auto dirs = listThemes();
  if (!dirs)
    return base::Fail(dirs.error());
  tmpl::Value::Map data{
      {"Defaults", getTemplateDefaults(*this)},
      {"Themes", std::move(*dirs)},
      {"Config", configValue(*this)},
  };
  if (!warning.empty()) {
    Warning first = warning.front();
    // Body becomes the unescaped text here, so whoever fills a Warning must already have made Body
    // valid HTML.
    first.BodyHTML = first.Body;
    data.emplace("Warning", warningValue(first));
  }
  return RenderPage(c, "admin", tmpl::Value(std::move(data)));
}

// The checks run from cheap to costly, and the first failure returns with neither the cache nor
// config.json touched.
base::Status Config::saveAdminForm(web::Context &c) const {
  for (std::string_view field : kRequiredFields) {
    // A field sent empty is treated as missing.
    if (c.FormValue(field).empty())
      return base::Fail(
          errMissingField.Wrap(errMissingField.message() + ": " + std::string(field)));
  }
  auto date = ktime::ParseDate(c.FormValue("installation_date"));
  if (!date)
    return base::Fail(date.error());
  // The form gives a bare date; the history is read from the start of that day.
  const ktime::Instant parsedTime = dayStart(*date);

  Config form;
  form.HomeAssistant.InstallationDate = parsedTime;
  form.HomeAssistant.APIKey = c.FormValue("api_key");
  form.Sensors.PolledSmartEnergySummation = c.FormValue("polled_smart_energy_summation");
  form.Sensors.FossilPercentage = c.FormValue("fossil_percentage");
  form.Administrator.Username = c.FormValue("username");
  form.Dashboard.Theme = c.FormValue("theme");
  form.Dashboard.Name = c.FormValue("name");
  // The form has no inputs for the links, so they are carried over; otherwise a save would drop
  // them from config.json.
  form.Dashboard.HeaderLinks = Dashboard.HeaderLinks;
  form.Dashboard.FooterLinks = Dashboard.FooterLinks;
  // Any non-empty keep_old_password keeps the stored hash, and the password field is then ignored.
  form.Administrator.PasswordHash = c.FormValue("keep_old_password").empty()
                                        ? tools::Hash(c.FormValue("password"))
                                        : Administrator.PasswordHash;
  auto fmtURL = formatURL(c.FormValue("base_url"));
  // The formatter's own error is replaced by the fixed one, so the notice reads the same for every
  // unusable address.
  if (!fmtURL)
    return base::Fail(errBadHAFormat);
  form.HomeAssistant.BaseURL = std::move(*fmtURL);

  // Stops before the rebuild, so sending the form unchanged does not read the whole history again.
  if (form.Equals(*this))
    return base::Fail(errNoChanges);
  // A fresh Config has no database of its own, and the rebuild below needs the running one's.
  form.db = db;

  // Held until the function returns, so the rebuild and the file write of one save stay together.
  // Validation needs no lock, as it touches only the request and the local form.
  std::lock_guard lock(saveMutex);
  // Runs on the new settings before they are stored, so settings the history cannot be read with
  // never reach config.json.
  if (auto st = form.refreshCacheFromInstall(); !st) {
    logline::Print("Error rebuilding cache", st.error().message());
    // `updates` may be null, in which case the outcome is only logged and returned.
    if (updates)
      updates->RecordFailure(ktime::Now(),
                             "could not rebuild the cache after a save: " + st.error().message());
    return st;
  }
  // Records the rebuild, not the save: if the write below fails, the notice shows that error while
  // the update status stays a success.
  if (updates)
    updates->RecordSuccess(ktime::Now());
  return WriteConfigFile(std::string(kConfigPath), form);
}

base::Status Config::RenderIndex(web::Context &c) const {
  // Without an installation date the dashboard is replaced by a page explaining this, and the
  // cache is not read at all.
  if (HomeAssistant.InstallationDate.IsZero()) {
    return RenderPage(c, "config-error",
                      tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                                   {"Error", tmpl::Value(kNoInstallDateError)}}));
  }
  auto data = indexPageData(*this);
  if (!data)
    return base::Fail(data.error());
  return RenderPage(c, "index", *data);
}

} // namespace kelvara
