// The route table; see routes.hpp.
#include "kelvara/pages/routes.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "kelvara/config/config.hpp"
#include "kelvara/pages/admin.hpp"
#include "kelvara/pages/export.hpp"
#include "kelvara/pages/history.hpp"
#include "kelvara/pages/running_state.hpp"
#include "kelvara/pages/sensor_picker.hpp"
#include "kelvara/pages/templates.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

// "/": the dashboard, or in first-run mode the admin page (open to everyone
// until a password is saved).
base::Status root(web::Context &c, const Config &config, RunningState &state, bool isFirstRun) {
  if (isFirstRun)
    return config.RenderAdminPanel(c, state);
  return config.RenderIndex(c, state);
}

// "/restart": the process ends a second after the page is sent, with status
// 1; the supervisor starts it again and it reads the saved configuration.
// Asked for with a link, so a GET; another site's page may not.
base::Status restart(web::Context &c, const Config &config, RunningState &state) {
  if (refuseCrossOrigin(c))
    return {};
  if (!config.IsAuthorized(c, state)) {
    // To the dashboard: "./" at the root, as it always was, but "../" from
    // "/restart/" (whose "./" is itself) and the prefix a proxy names.
    c.Redirect(307, underBase(c.LinkBase(), "/"));
    return {};
  }
  logline::Print("Restart requested: Kelvara ends in 1 s with status 1, for its supervisor to "
                 "start it again");
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logline::Print("Stopping for the restart");
    std::_Exit(1);
  }).detach();
  return state.RenderPage(c, "restart", TemplateDefaultsMap(config));
}

// "/healthz", for a container's health check and for monitoring: answers
// while the server runs, whatever the configuration and the theme.
base::Status healthz(web::Context &c) {
  c.AddHeader("Cache-Control", "no-store");
  c.Text(200, "ok");
  return {};
}

} // namespace

base::Result<std::string> ThemeFolder(const Config &config) {
  const std::string &theme = config.Dashboard.Theme;
  if (theme.empty())
    return base::Fail("theme name is empty");
  if (theme == "." || theme == ".." || theme.find('/') != std::string::npos ||
      theme.find('\0') != std::string::npos)
    return base::Fail("theme name \"" + theme + "\" is not a folder name");
  return "./templates/" + theme;
}

void LoadTheme(RunningState &state, const base::Result<std::string> &folder) {
  if (!folder) {
    std::cout << "views: " << folder.error().message() << std::endl;
  } else if (auto st = state.engine.Load(); !st) {
    std::cout << "views: " << st.error().message() << std::endl;
  }
}

void AddRoutes(web::App &app, const Config &config, RunningState &state, bool isFirstRun,
               const base::Result<std::string> &themeFolder) {
  if (themeFolder)
    app.Static("/assets", *themeFolder + "/assets");
  app.Handle({"GET", "HEAD"}, "/", [&config, &state, isFirstRun](web::Context &c) {
    return root(c, config, state, isFirstRun);
  });
  app.HandleBelow({"GET", "HEAD"}, "/history",
                  [&config, &state](web::Context &c) { return ServeHistory(c, config, state); });
  app.Handle({"GET", "HEAD"}, "/export.csv",
             [&config](web::Context &c) { return ServeExportCSV(c, config); });
  app.Handle({"GET", "HEAD"}, "/api/days",
             [&config](web::Context &c) { return ServeDaysAPI(c, config); });
  app.Handle({"GET", "HEAD"}, "/accuracy-notice", [&config, &state](web::Context &c) {
    return state.RenderPage(c, "accuracy-notice", TemplateDefaultsMap(config));
  });
  app.Handle({"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"},
             "/admin",
             [&config, &state](web::Context &c) { return config.AdminEndpoint(c, state); });
  app.Handle({"POST"}, "/admin/sensors",
             [&config, &state](web::Context &c) { return SensorListEndpoint(c, config, state); });
  app.Handle({"POST"}, "/logout", [&state](web::Context &c) { return Logout(c, state); });
  app.Handle({"GET", "HEAD"}, "/restart",
             [&config, &state](web::Context &c) { return restart(c, config, state); });
  app.Handle({"GET", "HEAD"}, "/healthz", healthz);
}

} // namespace kelvara
