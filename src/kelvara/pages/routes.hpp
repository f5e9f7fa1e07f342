// The route table and the theme: which handler answers which path, the
// theme's assets, "/" in first-run mode, the history pages, the export, the
// restart and the health check.
// Start-up (main.cpp) only wires these together.
//
//   const auto theme = kelvara::ThemeFolder(config);
//   kelvara::RunningState state(theme ? *theme : std::string());
//   kelvara::LoadTheme(state, theme);
//   kelvara::AddRoutes(app, config, state, isFirstRun, theme);
#pragma once

#include <string>

#include "platform/error/error.hpp"

namespace web {
class App;
}

namespace kelvara {

class Config;
class RunningState;

/// The folder of the configured theme, "./templates/<theme>"; a theme names
/// one folder directly inside ./templates, so a name that could lead
/// elsewhere fails, saying why.
[[nodiscard]] base::Result<std::string> ThemeFolder(const Config &config);

/// Loads the theme's templates into `state.engine`, which was built for
/// `folder`; the reason the theme cannot be used, or the load's error, is
/// printed as "views: …" and the pages then fail to render. Before serving.
void LoadTheme(RunningState &state, const base::Result<std::string> &folder);

/// Registers every route on `app`, bound to the running configuration and
/// the running state, which outlive it; the assets only when the theme has
/// a folder. In first-run mode "/" shows the admin page.
void AddRoutes(web::App &app, const Config &config, RunningState &state, bool isFirstRun,
               const base::Result<std::string> &themeFolder);

} // namespace kelvara
