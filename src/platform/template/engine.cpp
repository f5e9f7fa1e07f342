// Loading a theme folder into one template set, and rendering pages in a
// layout.
#include "platform/template/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/template/exec.hpp"
#include "platform/template/funcs.hpp"
#include "platform/template/parser.hpp"

namespace tmpl {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// The entries of a folder in byte order of their names.
base::Result<std::vector<std::string>> listFolder(const std::string &dir) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr)
    return base::Fail("open " + dir + ": " + errnoText(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end of the folder and on failure; only errno tells them
  // apart, so it is cleared before each call.
  errno = 0;
  while (dirent *e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..")
      names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0)
    return base::Fail("readdirent " + dir + ": " + errnoText(err));
  // Sorting makes the load order independent of the file system. The order matters because
  // parseInto lets a later definition replace an earlier one of the same name.
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail("open " + path + ": " + errnoText(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR)
        continue;
      // close may change errno, so the cause of the failed read is kept first.
      const int err = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + errnoText(err));
    }
    if (n == 0)
      break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs `f`, turning an exception (memory exhausted, say) into an error value.
template <class F> base::Status guarded(F &&f) {
  try {
    return f();
  } catch (const std::exception &e) {
    return base::Fail(std::string("template engine: ") + e.what());
  }
}

} // namespace

Engine::Engine(std::string folder, std::string extension)
    : folder_(std::move(folder)), extension_(std::move(extension)) {}

void Engine::AddFunc(std::string name, Func fn) {
  funcs_[std::move(name)] = std::move(fn);
}

base::Status Engine::parseInto(std::string_view name, std::string_view text) {
  // The order of the tests sets the precedence: "embed" cannot be replaced, a custom function
  // hides a builtin of the same name, and an unknown name gives nullopt. The pointer to a custom
  // function stays valid while others are added, because a std::map does not move its elements.
  const FuncLookup lookup = [this](std::string_view fname) -> std::optional<FuncRef> {
    if (fname == "embed")
      return FuncRef{Builtin::kEmbed, nullptr};
    if (auto it = funcs_.find(fname); it != funcs_.end())
      return FuncRef{Builtin::kNone, &it->second};
    if (auto b = FindBuiltin(fname))
      return FuncRef{*b, nullptr};
    return std::nullopt;
  };
  auto trees = Parse(name, text, lookup);
  // Trees are stored only after the whole text has parsed, so a failed text leaves the set
  // unchanged.
  if (!trees)
    return base::Fail(trees.error());
  for (Tree &t : *trees) {
    auto it = trees_.find(t.name);
    // An empty definition never replaces a template that has content.
    if (it != trees_.end() && IsEmptyTree(t.root))
      continue;
    trees_.insert_or_assign(t.name, std::move(t));
  }
  return {};
}

base::Status Engine::walk(const std::string &dir, const std::string &relPrefix) {
  auto names = listFolder(dir);
  if (!names)
    return base::Fail(names.error());
  for (const std::string &n : *names) {
    const std::string path = dir + "/" + n;
    const std::string rel = relPrefix + n;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not descended into and cannot make the
    // walk loop. A link whose name ends in the extension is still opened like a file.
    if (::lstat(path.c_str(), &st) != 0)
      return base::Fail("lstat " + path + ": " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(path, rel + "/"); !s)
        return s;
      continue;
    }
    // The length test looks at the whole path, so a file named only by the extension passes and
    // gets an empty last name part.
    if (path.size() <= extension_.size() || !path.ends_with(extension_))
      continue;
    auto text = readFile(path);
    if (!text)
      return base::Fail(text.error());
    // With the extension ".html", "posts/show.html" has 15 bytes and keeps the first 10, giving
    // the template "posts/show".
    if (auto s = parseInto(rel.substr(0, rel.size() - extension_.size()), *text); !s)
      return s;
  }
  return {};
}

base::Status Engine::escapeSet() {
  // The whole set is escaped again because a new or replaced template can change the context in
  // which its callers end. This replaces the old copies, so pointers obtained from entry before
  // are no longer valid.
  escaped_ = EscapeAll(trees_);
  if (!escaped_.errors.empty())
    return base::Fail(escaped_.errors.begin()->second);
  return {};
}

base::Status Engine::Load() {
  return guarded([&] { return load(); });
}

base::Status Engine::load() {
  if (loadResult_)
    return *loadResult_;
  // Marked as done before the walk: a failed load is not retried either.
  loadResult_ = base::Status{};
  std::string root = folder_;
  // Trailing slashes go so that walk does not join paths with a double one; a lone "/" is kept.
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  base::Status st;
  struct stat info {};
  // stat follows links, so the theme folder itself may be a link, unlike the folders below it.
  if (::stat(root.c_str(), &info) != 0) {
    st = base::Fail("lstat " + folder_ + ": " + errnoText(errno));
  } else if (!S_ISDIR(info.st_mode)) {
    st = base::Fail("open " + folder_ + ": not a directory");
  } else {
    st = walk(root, "");
  }
  // Runs after a failed walk too, so the templates parsed before the failure can still be
  // rendered. The error of the walk takes precedence over an escaping error.
  const base::Status escaped = escapeSet();
  if (st && !escaped)
    st = escaped;
  loadResult_ = st;
  return st;
}

base::Status Engine::AddTemplate(std::string_view name, std::string_view text) {
  return guarded([&]() -> base::Status {
    if (auto s = parseInto(name, text); !s)
      return s;
    return escapeSet();
  });
}

bool Engine::Has(std::string_view name) const {
  return trees_.find(name) != trees_.end();
}

// Errors are kept per template, so one that failed to escape does not stop others from rendering.
// The returned pointer belongs to escaped_.
base::Result<const Compiled *> Engine::entry(std::string_view name) const {
  if (auto err = escaped_.errors.find(name); err != escaped_.errors.end())
    return base::Fail(err->second);
  auto it = escaped_.compiled.find(name);
  if (it == escaped_.compiled.end())
    return base::Fail("template: " + std::string(name) + ": not escaped");
  return it->second.get();
}

base::Status Engine::Render(std::string &out, std::string_view page, const Value &data,
                            std::string_view layout) const {
  // Taken outside guarded, so that output written before an exception is cut off as well and the
  // text the caller already had remains.
  const std::size_t start = out.size();
  base::Status st = guarded([&] { return render(out, page, data, layout); });
  if (!st)
    out.resize(start);
  return st;
}

base::Status Engine::render(std::string &out, std::string_view page, const Value &data,
                            std::string_view layout) const {
  if (!Has(page))
    return base::Fail("render: template " + std::string(page) + " does not exist");
  if (!Has(layout))
    return base::Fail("render: layout " + std::string(layout) + " does not exist");
  auto p = entry(page);
  if (!p)
    return base::Fail(p.error());
  auto l = entry(layout);
  if (!l)
    return base::Fail(l.error());
  const std::size_t start = out.size();
  // With 100 bytes already in out and a hint of 4096, room for 4196 is reserved, which saves
  // regrowing while the page is written.
  out.reserve(start + sizeHint_.load(std::memory_order_relaxed));
  if (auto st = tmpl::Execute(out, **l, data, *p); !st) {
    out.resize(start);
    return st;
  }
  const std::size_t n = out.size() - start;
  std::size_t hint = sizeHint_.load(std::memory_order_relaxed);
  // Raises the hint to n unless it is already as large. A failed exchange reloads hint: with n at
  // 6000, if another thread has just stored 9000, the loop ends and 9000 stays. Relaxed order is
  // enough because the number guards no other data.
  while (n > hint && !sizeHint_.compare_exchange_weak(hint, n, std::memory_order_relaxed)) {
  }
  return {};
}

base::Status Engine::Execute(std::string &out, std::string_view name, const Value &data) const {
  const std::size_t start = out.size();
  base::Status st = guarded([&]() -> base::Status {
    if (!Has(name))
      return base::Fail("render: template " + std::string(name) + " does not exist");
    auto t = entry(name);
    if (!t)
      return base::Fail(t.error());
    return tmpl::Execute(out, **t, data, nullptr);
  });
  if (!st)
    out.resize(start);
  return st;
}

} // namespace tmpl
