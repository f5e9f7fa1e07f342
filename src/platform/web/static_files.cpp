// Static files; see static_files.hpp.
//
// Containment: the request path is decoded and checked segment by segment
// (no "..", no encoded separators), then the resulting file is resolved with
// realpath() and must lie inside the resolved folder, so a symbolic link that
// leads outside is never followed. The resolved path is opened with
// O_NOFOLLOW, so a link swapped in after the check is refused too, and with
// O_NONBLOCK, so that a FIFO cannot stall the server.
//
// Compression: a text file (CSS, JavaScript, SVG, JSON…) is gzip-compressed
// once when it is read, and the copy is kept beside the file's bytes; when a
// file is read again unchanged, the copy is kept too. A client whose
// Accept-Encoding takes gzip gets the copy with "Content-Encoding: gzip",
// every other client the bytes as they are; both answers carry
// "Vary: Accept-Encoding" so that caches keep them apart.
#include "platform/web/static_files.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/text/text.hpp"
#include "platform/time/format.hpp"
#include "platform/web/form.hpp"

namespace web::detail {

struct StaticFolder::Entry {
  std::shared_ptr<const std::string> data;
  std::shared_ptr<const std::string> gzipped; ///< set for text worth compressing
  bool compressible = false;                  ///< answers vary with Accept-Encoding
  std::string_view contentType;
  std::int64_t mtime = 0; // Unix seconds
  std::string lastModified;
  std::chrono::steady_clock::time_point loadedAt;
  std::chrono::steady_clock::time_point lastUsed;
};

namespace {

// Files larger than this are not held in memory but sent from the open file.
constexpr off_t kMaxCachedSize = 8 << 20;

// realpath() into a std::string; errno tells why on failure.
std::optional<std::string> resolve(const std::string &path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return std::nullopt;
  return std::string(buffer);
}

bool inside(const std::string &resolved, const std::string &root) {
  if (root == "/")
    return true;
  return resolved == root || (resolved.size() > root.size() && resolved.starts_with(root) &&
                              resolved[root.size()] == '/');
}

bool isMissing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

// Text formats shrink well; images, fonts in woff and media are compressed already.
bool compressibleType(std::string_view contentType) {
  return contentType.starts_with("text/") || contentType.starts_with("application/json") ||
         contentType.starts_with("application/manifest+json") ||
         contentType.starts_with("image/svg+xml");
}

// The gzip form of `data`, or nothing when zlib fails or it would not be smaller.
std::shared_ptr<const std::string> gzip(const std::string &data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return nullptr;
  auto out = std::make_shared<std::string>();
  out->resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out->size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END || written >= data.size())
    return nullptr;
  out->resize(written);
  out->shrink_to_fit();
  return out;
}

} // namespace

FileStream::~FileStream() {
  if (fd >= 0)
    ::close(fd);
}

namespace {

struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

StaticFolder::StaticFolder(std::string folder, Clock now)
    : folder_(std::move(folder)), clock_(std::move(now)) {}

std::chrono::steady_clock::time_point StaticFolder::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

StaticFolder::LoadResult StaticFolder::load(const std::string &relative,
                                            const std::shared_ptr<Entry> &previous,
                                            std::shared_ptr<Entry> &out,
                                            std::unique_ptr<FileStream> &stream) const {
  const auto root = resolve(folder_);
  if (!root)
    return isMissing(errno) ? LoadResult::kMissing : LoadResult::kFailed;

  std::string target = relative.empty() ? *root : *root + "/" + relative;
  FileHandle file;
  struct stat st {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto resolved = resolve(target);
    if (!resolved)
      return isMissing(errno) ? LoadResult::kMissing : LoadResult::kFailed;
    if (!inside(*resolved, *root))
      return LoadResult::kMissing;
    file.fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file.fd < 0)
      return isMissing(errno) ? LoadResult::kMissing : LoadResult::kFailed;
    if (::fstat(file.fd, &st) != 0)
      return LoadResult::kFailed;
    if (S_ISREG(st.st_mode)) {
      target = *resolved;
      break;
    }
    ::close(file.fd);
    file.fd = -1;
    // A folder is answered by its index.html; nothing else but regular files.
    if (!S_ISDIR(st.st_mode) || attempt == 1)
      return LoadResult::kMissing;
    target = *resolved + "/index.html";
  }
  if (file.fd < 0)
    return LoadResult::kMissing;

  auto entry = std::make_shared<Entry>();
  entry->contentType = ContentTypeFor(target);
  entry->mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  entry->lastModified = ktime::FormatHTTPDate(entry->mtime);
  if (st.st_size > kMaxCachedSize) {
    // Blocking reads from here on: a FIFO was refused above, a regular file
    // is what remains.
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    stream = std::make_unique<FileStream>(file.fd, static_cast<std::uint64_t>(st.st_size));
    file.fd = -1;
    out = std::move(entry);
    return LoadResult::kFound;
  }

  auto data = std::make_shared<std::string>();
  data->resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < data->size()) {
    const ssize_t n = ::read(file.fd, data->data() + filled, data->size() - filled);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return LoadResult::kFailed;
    if (n == 0)
      break; // shrank since fstat: send what is there
    filled += static_cast<std::size_t>(n);
  }
  data->resize(filled);

  entry->compressible = compressibleType(entry->contentType);
  if (entry->compressible) {
    // The same bytes as the copy read before: its compressed form still holds.
    if (previous && previous->data && previous->gzipped && *previous->data == *data)
      entry->gzipped = previous->gzipped;
    else
      entry->gzipped = gzip(*data);
  }
  entry->data = std::move(data);
  out = std::move(entry);
  return LoadResult::kFound;
}

bool StaticFolder::Serve(std::string_view remainder, const Request &req, Response &res) {
  const auto relative = SafeRelativePath(remainder);
  if (!relative)
    return false;

  const auto t = now();
  std::shared_ptr<Entry> entry, previous;
  std::unique_ptr<FileStream> stream;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(*relative); it != cache_.end()) {
      if (t - it->second->loadedAt < kCacheLifetime) {
        entry = it->second;
        entry->lastUsed = t;
      } else {
        previous = it->second;
      }
    }
  }
  if (!entry) {
    switch (load(*relative, previous, entry, stream)) {
    case LoadResult::kMissing: {
      std::lock_guard lock(mu_);
      cache_.erase(*relative);
      return false;
    }
    case LoadResult::kFailed:
      res.Plain(500, "Internal Server Error");
      return true;
    case LoadResult::kFound:
      break;
    }
    entry->loadedAt = entry->lastUsed = t;
    if (entry->data) {
      std::lock_guard lock(mu_);
      cache_[*relative] = entry;
    }
  }

  res = Response();
  res.headers.emplace_back("Last-Modified", entry->lastModified);
  if (entry->compressible)
    res.headers.emplace_back("Vary", "Accept-Encoding");
  if (auto since = ktime::ParseHTTPDate(req.Header("If-Modified-Since"));
      since && *since >= entry->mtime) {
    res.status = 304;
    res.contentType = {};
    res.bodyless = true;
    return true;
  }
  res.contentType = entry->contentType; // from the static table of ContentTypeFor
  if (entry->gzipped && AcceptsGzip(req.Header("Accept-Encoding"))) {
    res.headers.emplace_back("Content-Encoding", "gzip");
    res.file = entry->gzipped;
    return true;
  }
  res.file = entry->data;
  res.stream = std::move(stream);
  return true;
}

std::size_t StaticFolder::Sweep() {
  const auto t = now();
  std::lock_guard lock(mu_);
  return std::erase_if(cache_,
                       [&](const auto &kv) { return t - kv.second->lastUsed >= kCacheLifetime; });
}

std::size_t StaticFolder::CachedFiles() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::optional<std::string> SafeRelativePath(std::string_view raw) {
  std::string out;
  std::string segment;
  auto finish = [&]() -> bool {
    if (segment == "..")
      return false;
    if (!segment.empty() && segment != ".") {
      if (!out.empty())
        out += '/';
      out += segment;
    }
    segment.clear();
    return true;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      const int hi = i + 2 < raw.size() ? text::HexDigit(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? text::HexDigit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded separator would name a different file than the path shows.
      if (c == '/')
        return std::nullopt;
    } else if (c == '/') {
      if (!finish())
        return std::nullopt;
      continue;
    }
    if (c == '\\' || c == '\0')
      return std::nullopt;
    segment += c;
  }
  if (!finish())
    return std::nullopt;
  return out;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  // A list of codings with optional ";q=" weights; q=0 refuses. "*" stands
  // for every coding not named.
  bool gzipNamed = false, gzipOk = false, anyOk = false;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding.remove_prefix(comma == std::string_view::npos ? acceptEncoding.size()
                                                                 : comma + 1);
    // A coding is written like a media type with parameters: "gzip;q=0.5".
    const std::string name = MediaType(item);
    const std::optional<std::string> q = HeaderParam(item, "q");
    // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
    const bool refused = q && !q->empty() && q->find_first_not_of("0.") == std::string::npos;
    if (name == "gzip" || name == "x-gzip") {
      gzipNamed = true;
      gzipOk = !refused;
    } else if (name == "*") {
      anyOk = !refused;
    }
  }
  return gzipNamed ? gzipOk : anyOk;
}

std::string_view ContentTypeFor(std::string_view file_name) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) {
    const std::string ext = text::ToLower(base.substr(dot));
    for (const Type &t : kTypes)
      if (t.extension == ext)
        return t.type;
  }
  return "application/octet-stream";
}

} // namespace web::detail
