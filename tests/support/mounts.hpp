// Mounts for tests that need a file system of their own (a small tmpfs to
// fill up) or a single bind-mounted file. Everything happens in a mount
// namespace private to the calling thread and the processes it starts, so a
// mount left behind by a failed or killed test vanishes with the test process
// and is never seen by the rest of the machine.
//
//   if (auto why = testmount::PrivateNamespace(); !why.empty())
//     GTEST_SKIP() << why;
//   ASSERT_EQ(testmount::Tmpfs(dir, 64 * 1024), "");
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testmount {

/// Moves the calling thread into a mount namespace of its own (once per
/// thread). "" when that worked, else the reason, for GTEST_SKIP.
inline std::string PrivateNamespace() {
  thread_local std::string result = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("mounting is not allowed here (unshare: ") + std::strerror(errno) + ")";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounting is not allowed here (private /: ") + std::strerror(errno) + ")";
    return std::string();
  }();
  return result;
}

/// A tmpfs of `bytes` at `at`; "" or the failure.
inline std::string Tmpfs(const std::filesystem::path &at, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

/// Binds the file or folder `from` onto `to` (which must exist); "" or the failure.
inline std::string Bind(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount: ") + std::strerror(errno);
  return {};
}

/// Detaches whatever is mounted at `at`, quietly.
inline void Unmount(const std::filesystem::path &at) {
  ::umount2(at.c_str(), MNT_DETACH);
}

} // namespace testmount
