// What changes while the program runs, as opposed to the configuration
// record (config/config.hpp), which is read-only once loaded. Start-up builds
// one RunningState, loads the theme into its engine before serving, and
// hands it by reference to the hourly job and the request handlers; it lives
// as long as the process.
//
//   kelvara::RunningState state("./templates/default");
//   kelvara::LoadTheme(state);
//   app.Handle({"GET"}, "/", [&](web::Context &c) { return config.RenderIndex(c, state); });
//
// Thread safety: every member may be used from any thread at once, each by
// its own rule: `updates`, `kept` and `access` lock inside; `engine` is
// changed only before serving and only read afterwards; `saves` is the lock a
// save holds. A new member says here how it is shared.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kelvara/cache/update_status.hpp"
#include "kelvara/pages/admin_access.hpp"
#include "kelvara/pages/kept_pages.hpp"
#include "platform/error/error.hpp"
#include "platform/template/engine.hpp"
#include "platform/template/value.hpp"

namespace web {
class Context;
}

namespace kelvara {

class RunningState {
public:
  /// Pages from the templates below `themeFolder` (not loaded yet; empty: no
  /// theme), with the template functions registered.
  explicit RunningState(std::string themeFolder);
  RunningState(const RunningState &) = delete;
  RunningState &operator=(const RunningState &) = delete;

  /// The outcome of the history updates: the start-up run, the hourly runs
  /// and the cache rebuild of a save.
  UpdateStatus updates;
  /// The dashboard and history pages last rendered.
  KeptPages kept;
  /// The theme's templates, every page is rendered with.
  tmpl::Engine engine;
  /// Held by a save from its cache rebuild to its write of config.json, so
  /// that saves run one at a time and two rebuilds never interleave rows.
  std::mutex saves;
  /// The administrator's sessions and the throttling of log-ins, in memory
  /// only: a restart logs everyone out.
  AdminAccess access{accessLimitsFromEnvironment()};

  /// Renders `page` in the layout "base" and answers it as the page, or
  /// returns the render's error (nothing of the page is sent then). Besides
  /// `data` (a map) the page gets "Base", what its links put before a path
  /// of the server (web::Context::LinkBase: "" at the root, the prefix with
  /// a trailing "/" when a trusted proxy names one).
  [[nodiscard]] base::Status RenderPage(web::Context &c, std::string_view page,
                                        const tmpl::Value &data) const;
  /// The same render appended to `out`, with `linkBase` as "Base".
  [[nodiscard]] base::Status RenderPage(std::string &out, std::string_view page,
                                        const tmpl::Value &data, std::string_view linkBase) const;
};

} // namespace kelvara
