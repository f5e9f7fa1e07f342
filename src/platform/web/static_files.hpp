// Static files below one folder: resolution of a request path to a file that
// is certainly inside the folder, a short-lived in-memory cache of their
// contents (text files with a gzip copy made once), content types by
// extension and HTTP dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/web/request.hpp"

namespace web::detail {

/// The files of one folder. Safe for concurrent use.
class StaticFolder {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Cached contents are dropped after this long without a request, and read
  /// again when loaded longer ago than this.
  static constexpr std::chrono::seconds kCacheLifetime{10};

  /// `folder` need not exist yet; it is resolved on every load. `now` replaces
  /// the steady clock in tests.
  explicit StaticFolder(std::string folder, Clock now = {});

  /// Answers a GET or HEAD for `remainder`, the raw path below the route's
  /// prefix ("" or starting with '/'). Returns false, leaving `res` alone, when
  /// the request is to pass on: no such file, a folder without "index.html", or
  /// a path that could lead outside the folder.
  bool Serve(std::string_view remainder, const Request &req, Response &res);

  /// Drops the cached files that have not been requested for kCacheLifetime;
  /// returns how many.
  std::size_t Sweep();

  /// The number of files held in memory.
  [[nodiscard]] std::size_t CachedFiles() const;

private:
  struct Entry;
  enum class LoadResult { kFound, kMissing, kFailed };

  std::chrono::steady_clock::time_point now() const;
  // Finds and reads `relative`; a file too large to keep comes back as
  // `stream` and an entry without data.
  // `previous`, the expired entry of the same path if any, lends its
  // compressed copy when the bytes are unchanged.
  LoadResult load(const std::string &relative, const std::shared_ptr<Entry> &previous,
                  std::shared_ptr<Entry> &out, std::unique_ptr<FileStream> &stream) const;

  std::string folder_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> cache_;
};

/// The relative file path named by a raw request path below the prefix, with
/// percent-escapes decoded and empty and "." segments dropped ("" for the
/// folder itself); nullopt for a path that is refused: a ".." segment, an
/// encoded '/' or '\', a backslash, a NUL or a malformed escape.
[[nodiscard]] std::optional<std::string> SafeRelativePath(std::string_view raw);

/// True when an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") named
/// with a weight above zero, or "*" so and gzip not named at all.
[[nodiscard]] bool AcceptsGzip(std::string_view acceptEncoding);

/// The content type for a file name, by its extension (letter case ignored);
/// "application/octet-stream" when unknown.
[[nodiscard]] std::string_view ContentTypeFor(std::string_view file_name);

} // namespace web::detail
