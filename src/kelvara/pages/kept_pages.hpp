// Pages kept between requests: the dashboard "/" and the history pages. A
// render of one of them is a function of the cache table, the update status,
// the current local day (the window, the averages and the counted dates move
// with the date), the page's path and the links' base (the prefix a proxy
// serves the page under); the configuration, the theme and the zone are
// fixed once the process serves. So while none of these has changed, the
// page last rendered for a path is byte for byte what a new render would
// give, and it is sent again as it is.
//
// Each change is seen exactly, on the very next request: the table through
// sqlite::Database::CurrentVersion (this connection's writes counted, every
// other connection's commits seen in the file's change counter), the status
// through its generation, the day through the current local date. A page is
// kept only when the three read the same before and after its render: one
// that may mix two states (a write, an update or a clock step during its
// render) is sent, but not kept.
//
//   base::Status Config::RenderIndex(web::Context &c, const RunningState &state) const {
//     return state.kept.Serve(*this, state.updates, c, "/",
//                             [&](std::string &out, std::string_view base) {
//                               ... render into out, links under base ...
//                             });
//   }
//
// Thread safety: Serve may run on many threads at once. A kept page is
// shared, never copied, by the responses that send it; renders that overlap
// are all answered, and the last one kept wins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.hpp"

namespace web {
class Context;
}

namespace kelvara {

class Config;
class UpdateStatus;

class KeptPages {
public:
  /// Renders the page into its first argument (which starts empty), its
  /// links under the base (web::Context::LinkBase) in the second, or fails.
  using Render = std::function<base::Status(std::string &, std::string_view)>;

  /// At most this many pages are kept (some 12 kB each); one more empties
  /// the store, so that a crawler of every month costs no lasting memory.
  static constexpr std::size_t kMaxPages = 64;

  KeptPages() = default;
  KeptPages(const KeptPages &) = delete;
  KeptPages &operator=(const KeptPages &) = delete;

  /// Answers `c` with the page `key` (its path, one key per page) of
  /// `config` and `updates`: the kept page when nothing it was rendered from
  /// has changed, else a new render, kept for the next requests. A failing
  /// render is returned and nothing is kept.
  [[nodiscard]] base::Status Serve(const Config &config, const UpdateStatus &updates,
                                   web::Context &c, std::string_view key,
                                   const Render &render) const;

private:
  struct Kept; // a page and what it was rendered from
  mutable std::mutex mutex_;
  // Guarded by mutex_; a key is absent until a render of it is kept.
  mutable std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;
};

} // namespace kelvara
