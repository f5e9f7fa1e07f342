// Kelvara's process entry: loads the configuration, schedules the hourly
// history update when the installation is configured, loads the theme, wires
// the routes and serves until the listener fails or a restart is requested.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvara/admin.hpp"
#include "kelvara/config.hpp"
#include "kelvara/http.hpp"
#include "platform/cron/cron.hpp"
#include "platform/log/log.hpp"
#include "platform/template/engine.hpp"
#include "platform/web/web.hpp"
#include "tools/tools.hpp"

namespace {

// A theme names one folder directly inside ./templates; anything that could
// lead elsewhere is refused like a missing theme.
std::optional<std::string> themeNameProblem(std::string_view theme) {
  if (theme.empty())
    return "theme name is empty";
  if (theme == "." || theme == ".." || theme.find('/') != std::string_view::npos ||
      theme.find('\0') != std::string_view::npos)
    return "theme name \"" + std::string(theme) + "\" is not a folder name";
  return std::nullopt;
}

[[noreturn]] void fatal(const std::string &message) {
  logline::Print(message);
  // No orderly shutdown: other threads (the scheduler's among them) may still run.
  std::_Exit(1);
}

} // namespace

int main() {
  // A peer that closes its connection early must cost a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails (EFBIG) and the save says so; no signal ends us.
  std::signal(SIGXFSZ, SIG_IGN);

  auto loaded = kelvara::LoadConfig();
  if (!loaded)
    fatal(loaded.error().message());
  const kelvara::Config &config = loaded->config;
  const bool isFirstRun = loaded->isFirstRun;

  std::optional<cron::Scheduler> cr;
  if (!isFirstRun) {
    cr.emplace();
    if (auto st = cr->AddJob("@hourly", [&config] { config.UpdateHistory(); }); !st)
      fatal(st.error().message());
    cr->Start();
    config.UpdateHistory();
  }

  const std::string &theme = config.Dashboard.Theme;
  const auto problem = themeNameProblem(theme);
  const std::string themeFolder = "./templates/" + theme;

  tmpl::Engine engine(problem ? std::string() : themeFolder, ".html");
  kelvara::AddTemplateFunctions(engine);
  if (problem) {
    std::cout << "views: " << *problem << std::endl;
  } else if (auto st = engine.Load(); !st) {
    std::cout << "views: " << st.error().message() << std::endl;
  }
  kelvara::UsePageEngine(engine);

  web::App app;
  if (!problem)
    app.Static("/assets", themeFolder + "/assets");
  app.Handle({"GET", "HEAD"}, "/", [&config, isFirstRun](web::Context &c) -> base::Status {
    if (isFirstRun) {
      kelvara::setAdminCookies(c, "", tools::Hash(""));
      return config.RenderAdminPanel(c);
    }
    return config.RenderIndex(c);
  });
  app.Handle({"GET", "HEAD"}, "/accuracy-notice", [&config](web::Context &c) {
    return kelvara::RenderPage(c, "accuracy-notice", kelvara::TemplateDefaultsMap(config));
  });
  app.Handle({"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"},
             "/admin", [&config](web::Context &c) { return config.AdminEndpoint(c); });
  app.Handle({"POST"}, "/logout", [](web::Context &c) { return kelvara::Logout(c); });
  app.Handle({"GET", "HEAD"}, "/restart", [&config](web::Context &c) -> base::Status {
    if (!config.IsAuthorized(c)) {
      c.Redirect(307, "./");
      return {};
    }
    // The supervisor starts the process again; it then reads the saved configuration.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::_Exit(1);
    }).detach();
    return kelvara::RenderPage(c, "restart", kelvara::TemplateDefaultsMap(config));
  });
  // For a container's health check and for monitoring: answers while the server
  // runs, whatever the configuration and the theme.
  app.Handle({"GET", "HEAD"}, "/healthz", [](web::Context &c) -> base::Status {
    c.AddHeader("Cache-Control", "no-store");
    c.Text(200, "ok");
    return {};
  });

  const char *env = std::getenv("PORT");
  const std::string port = env != nullptr && *env != '\0' ? env : "80";
  auto served = app.Listen(port);
  fatal(served ? std::string("server stopped") : served.error().message());
}
