// What the administration tests through the real binary share: the
// configured installation of the hand-made series at the fake Home
// Assistant, its admin form, log-ins, and the probe theme's notices.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/series_fixture.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline const std::string kPassword = "pw";
inline const std::string kHash = Sha256Hex(kPassword);
// Where a test puts the salted hash it cannot predict.
inline const std::string kHashMark = "<hash>";
inline const std::string kOldCookies = "Cookie: admin_username=admin; admin_password_hash=" + kHash;

inline const std::string kSuccessNotice =
    "admin warning=Restart needed|In order to apply changes, please <b>restart Kelvara</b>.<br>If "
    "you're running via Docker, click <a href='./restart'>here</a> to restart automatically."
    "|success";

inline std::string failureNotice(const std::string &header, const std::string &body) {
  return "admin warning=" + header + "|" + body + "|failure";
}

// The message of a failure notice on the probe theme's admin page; nothing
// when `page` is not one.
inline std::optional<std::string> failureMessage(const std::string &page) {
  const std::string end = "|failure</base>";
  const auto start = page.find("|admin warning=");
  if (!page.starts_with("<base>") || start == std::string::npos || !page.ends_with(end))
    return std::nullopt;
  const auto from = page.find('|', start + 1);
  return page.substr(from + 1, page.size() - end.size() - from - 1);
}

// A session cookie as a log-in sets it: a random identifier and no more.
inline const std::regex kSessionLine("kelvara_session=([0-9a-f]{64}); HttpOnly; SameSite=Lax");

// The probe theme with an admin page that also writes the notice's advice and
// the form values it is given.
inline ThemeFiles adviceTheme() {
  ThemeFiles files = ProbeTheme();
  for (auto &[name, text] : files)
    if (name == "admin.html")
      text = "admin{{with .Warning}} warning={{.Header}}|{{.BodyHTML}}|advice={{.Advice}}|{{end}}"
             "{{with .Form}} form={{.State}}|{{.BaseURL}}|{{.APIKey}}|"
             "{{.PolledSmartEnergySummation}}|{{.FossilPercentage}}|{{.Username}}|{{.Theme}}|"
             "{{.Name}}|{{.InstallationDate}}|keep={{.KeepOldPassword}}|set={{.PasswordSet}}|"
             "pending={{.PasswordPending}}|invalid={{.Invalid}}|changed={{.Changed.BaseURL}}"
             "{{.Changed.APIKey}}{{.Changed.InstallationDate}}{{.Changed.Name}}{{end}}";
  return files;
}

// The local date `days` from today in the series' zone, as the form writes it.
inline std::string localDate(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm); // the series' zone is UTC
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

inline std::string kelvaraFormValue(const Fields &fields, std::string_view name) {
  for (const auto &[k, v] : fields)
    if (k == name)
      return v;
  return {};
}

inline mode_t fileMode(const std::filesystem::path &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Admin : public SeriesFixture {
protected:
  void SetUp() override {
    SeriesFixture::SetUp();
    if (setUpStopped())
      return;
    dir_.WriteTheme("default", ProbeTheme());
  }

  // The cache after an update from 00:00 three days back: that day also counts
  // the state in force at midnight (meter 1605, fossil 50), the others are
  // whole days.
  static std::vector<CacheRow> rowsFromThreeDaysBack() {
    std::vector<CacheRow> rows = {
        {SeriesDay(3), static_cast<double>(100.0f - 130.0f / 3.0f), 99.0}};
    for (int k = 2; k >= 0; --k)
      rows.push_back(WholeDay(k));
    return rows;
  }

  // The running configuration: administrator "admin" with kPassword.
  std::string runningConfig() const { return SeriesConfigJSON(fake_.BaseURL()); }

  // The admin form holding the running configuration's values.
  Fields runningForm() const {
    return {{"base_url", fake_.BaseURL()},
            {"api_key", "tok"},
            {"polled_smart_energy_summation", "sensor.energy"},
            {"fossil_percentage", "sensor.fossil"},
            {"username", "admin"},
            {"password", kPassword},
            {"theme", "probe"},
            {"name", "Home"},
            {"installation_date", SeriesDate(3)}};
  }

  static Fields with(Fields form, const Fields &changes) {
    for (const auto &[k, v] : changes) {
      auto it = std::find_if(form.begin(), form.end(), [&](const auto &f) { return f.first == k; });
      if (it != form.end())
        it->second = v;
      else
        form.emplace_back(k, v);
    }
    return form;
  }

  std::unique_ptr<Kelvara> launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto app = Launch(dir_, {.tz = std::string(kSeriesTZ), .env = std::move(env)});
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  // Logs the administrator in; the header that carries the session.
  static std::string logIn(const Kelvara &app, const std::string &user = "admin",
                           const std::string &password = kPassword) {
    auto session = app.LogIn(user, password);
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : std::string("Cookie: none=1");
  }
};

} // namespace itest
