// The route table: ordered routes by method set and path, static folders among
// them, and the fixed 400/404/405 answers when no route takes a request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/request.hpp"
#include "platform/web/static_files.hpp"
#include "platform/web/web.hpp"

namespace web::detail {

/// The nine methods a route can answer, in the order Allow lists them.
inline constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};

/// The index of `method` in kMethods (exact match); nullopt for any other.
[[nodiscard]] std::optional<unsigned> MethodIndex(std::string_view method);

/// `path` as routes compare it: ASCII letters lower-cased, one trailing slash
/// dropped (but "/" stays "/").
[[nodiscard]] std::string MatchKey(std::string_view path);

/// Built before serving, then only read: Route() is safe to call from many
/// threads at once.
class Router {
public:
  void AddStatic(std::string prefix, std::string folder);
  /// Methods outside the nine are ignored; GET brings HEAD with it. With
  /// `andBelow` the route also takes every path below `path`.
  void AddRoute(const std::vector<std::string_view> &methods, std::string path, Handler handler,
                bool andBelow = false);

  /// Decides `req`: either fills `res` (a static file or a fixed answer) and
  /// returns nullptr, or returns the handler that is to fill it.
  [[nodiscard]] const Handler *Route(const Request &req, Response &res) const;

  /// Drops static files unused for a while (see StaticFolder); returns how many.
  std::size_t Sweep() const;

private:
  struct Entry {
    unsigned methods = 0;  // bit i: kMethods[i]
    std::string key;       // MatchKey of the path
    bool andBelow = false; // a handler's route that also takes the paths below key
    std::unique_ptr<StaticFolder> folder;
    Handler handler;
  };
  std::vector<Entry> routes_;
};

} // namespace web::detail
