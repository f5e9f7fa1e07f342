// Reading and replacing whole files with the POSIX calls, so that every
// failure keeps its errno for the message.
#include "platform/file/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace file {
namespace {

// A descriptor that is closed on every way out that did not close it itself.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int get() const { return fd_; }
  /// Closes now; returns close's errno, or 0.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

// The path as users see it in messages: "config.json", not "./config.json".
std::string_view shown(std::string_view path) {
  if (path.starts_with("./"))
    path.remove_prefix(2);
  return path;
}

void step(const ReplaceOptions &options) {
  if (options.beforeStep)
    options.beforeStep();
}

// Writes all of `content` from offset 0; returns the errno of a failed write, or 0.
int writeAll(int fd, std::string_view content, const ReplaceOptions &options) {
  std::size_t done = 0;
  while (done < content.size()) {
    step(options);
    std::size_t piece = content.size() - done;
    if (options.writePiece != 0)
      piece = std::min(piece, options.writePiece);
    const ssize_t n = ::pwrite(fd, content.data() + done, piece, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The file that is replaced: `path` itself or, for a symbolic link, the file
// the link leads to.
struct Target {
  std::string path;
  std::string folder;
  std::string temp; ///< ".<name>.tmp" in the same folder
  bool exists = false;
  struct stat st {};
};

base::Result<Target> resolve(const std::string &path) {
  Target t;
  t.path = path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
      return base::Fail(OSError("open", shown(path), errno));
    t.path = real.get();
  }
  if (::stat(t.path.c_str(), &t.st) == 0) {
    if (S_ISDIR(t.st.st_mode))
      return base::Fail(OSError("open", shown(path), EISDIR));
    t.exists = true;
  } else if (errno != ENOENT) {
    return base::Fail(OSError("open", shown(path), errno));
  }
  const std::size_t slash = t.path.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : t.path.substr(0, slash + 1);
  t.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : t.path.substr(0, slash);
  t.temp = prefix + "." + t.path.substr(prefix.size()) + ".tmp";
  return t;
}

// The temporary file, removed when the replacement does not get as far as the rename.
class TempFile {
public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!renamed_)
      ::unlink(path_.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  [[nodiscard]] const std::string &path() const { return path_; }
  void Renamed() { renamed_ = true; }

private:
  std::string path_;
  bool renamed_ = false;
};

enum class Outcome { kDone, kInPlace };

// The atomic way: temporary file, sync, mode and owner, rename, folder sync.
// kInPlace when it cannot work for this file (nothing changed then).
base::Result<Outcome> replaceByRename(const Target &t, std::string_view name,
                                      std::string_view content, const ReplaceOptions &options) {
  step(options);
  ::unlink(t.temp.c_str()); // a leftover (RemoveLeftover) would block O_EXCL
  TempFile temp(t.temp);
  Descriptor fd(
      ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok())
    return base::Fail(OSError("create", shown(temp.path()), errno));

  if (t.exists) {
    struct stat own {};
    if (::fstat(fd.get(), &own) != 0)
      return base::Fail(OSError("stat", shown(temp.path()), errno));
    // chown before chmod: a change of owner may clear set-id bits.
    if ((own.st_uid != t.st.st_uid || own.st_gid != t.st.st_gid) &&
        ::fchown(fd.get(), t.st.st_uid, t.st.st_gid) != 0) {
      if (errno == EPERM)
        return Outcome::kInPlace; // a new file would change hands: keep the old one
      return base::Fail(OSError("chown", shown(temp.path()), errno));
    }
    if (::fchmod(fd.get(), t.st.st_mode & 07777) != 0)
      return base::Fail(OSError("chmod", shown(temp.path()), errno));
  }
  if (int error = writeAll(fd.get(), content, options); error != 0)
    return base::Fail(OSError("write", name, error));
  step(options);
  if (::fsync(fd.get()) != 0)
    return base::Fail(OSError("sync", name, errno));
  if (int error = fd.Close(); error != 0)
    return base::Fail(OSError("close", name, error));

  step(options);
  if (::rename(temp.path().c_str(), t.path.c_str()) != 0) {
    const int error = errno;
    // A mount point of its own, such as a single bind-mounted file.
    if (error == EBUSY || error == EXDEV || error == EPERM)
      return Outcome::kInPlace;
    return base::Fail(OSError("rename", name, error));
  }
  temp.Renamed();

  step(options);
  Descriptor folder(::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok())
    return base::Fail(OSError("open", shown(t.folder), errno));
  // EINVAL: a file system that cannot sync a folder; there is nothing more to do.
  if (::fsync(folder.get()) != 0 && errno != EINVAL)
    return base::Fail(OSError("sync", shown(t.folder), errno));
  return Outcome::kDone;
}

// In place, never shorter than the longer of old and new until the new
// content is whole: reserve, write from 0, cut, sync.
base::Status rewriteInPlace(const Target &t, std::string_view name, std::string_view content,
                            const ReplaceOptions &options) {
  step(options);
  Descriptor fd(::open(t.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok())
    return base::Fail(OSError("open", name, errno));
  const auto size = static_cast<off_t>(content.size());
  if (size > 0) {
    step(options);
    const int error = ::posix_fallocate(fd.get(), 0, size);
    // Not every file system can reserve; the write then finds out.
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL)
      return base::Fail(OSError("write", name, error));
  }
  if (int error = writeAll(fd.get(), content, options); error != 0)
    return base::Fail(OSError("write", name, error));
  step(options);
  if (::ftruncate(fd.get(), size) != 0)
    return base::Fail(OSError("truncate", name, errno));
  step(options);
  if (::fsync(fd.get()) != 0)
    return base::Fail(OSError("sync", name, errno));
  if (int error = fd.Close(); error != 0)
    return base::Fail(OSError("close", name, error));
  return {};
}

} // namespace

base::Error OSError(std::string_view op, std::string_view path, int error) {
  std::string reason = std::strerror(error);
  // "No such file" reads as "no such file"; an acronym such as "EOF" stays.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z')))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return base::Error(std::move(message));
}

base::Result<std::string> ReadWhole(const std::string &path, bool *missing) {
  if (missing != nullptr)
    *missing = false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    const int error = errno;
    if (missing != nullptr)
      *missing = error == ENOENT;
    return base::Fail(OSError("open", shown(path), error));
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return base::Fail(OSError("read", shown(path), errno));
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

base::Status RemoveLeftover(const std::string &path) {
  auto target = resolve(path);
  if (!target)
    return base::Fail(target.error());
  if (::unlink(target->temp.c_str()) != 0 && errno != ENOENT)
    return base::Fail(OSError("remove", shown(target->temp), errno));
  return {};
}

base::Status Replace(const std::string &path, std::string_view content,
                     const ReplaceOptions &options) {
  auto target = resolve(path);
  if (!target)
    return base::Fail(target.error());
  const std::string_view name = shown(path);
  auto outcome = replaceByRename(*target, name, content, options);
  if (!outcome)
    return base::Fail(outcome.error());
  if (*outcome == Outcome::kDone)
    return {};
  return rewriteInPlace(*target, name, content, options);
}

} // namespace file
