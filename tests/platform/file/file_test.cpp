// file::Replace: the old content survives every failure byte for byte, no
// temporary file is left, mode and owner are kept, and a single bind-mounted
// file is rewritten in place without ever being cut short. Full disks are
// made with a small tmpfs (in a private mount namespace) or with a file-size
// limit.
#include "platform/file/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/mounts.hpp"

namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvara-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    for (const auto &m : mounts_)
      testmount::Unmount(m);
    fs::remove_all(dir_);
  }

  std::string path(const std::string &rel) const { return (dir_ / rel).string(); }

  static std::string read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string &p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static struct stat info(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Names in the folder besides `keep`: a temporary file left behind shows here.
  std::vector<std::string> othersThan(const std::string &keep) const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_))
      if (e.path().filename() != keep)
        names.push_back(e.path().filename().string());
    return names;
  }

  // A tmpfs of `bytes` at `rel`; the reason when mounting is not possible.
  std::string mountTmpfs(const std::string &rel, std::size_t bytes) {
    if (auto why = testmount::PrivateNamespace(); !why.empty())
      return why;
    fs::create_directories(dir_ / rel);
    if (auto why = testmount::Tmpfs(dir_ / rel, bytes); !why.empty())
      return why;
    mounts_.push_back(dir_ / rel);
    return {};
  }

  fs::path dir_;
  std::vector<fs::path> mounts_;
  mode_t oldUmask_ = 0;
};

TEST_F(FileReplaceTest, NewFileIsOwnerOnly) {
  ASSERT_TRUE(file::Replace(path("config.json"), "{\"a\":1}"));
  EXPECT_EQ(read(path("config.json")), "{\"a\":1}");
  EXPECT_EQ(info(path("config.json")).st_mode & 07777, 0600u);
  EXPECT_TRUE(othersThan("config.json").empty());
}

// A new file in place of the old: one who had the old one open still reads
// the old text whole, and mode and owner carry over.
TEST_F(FileReplaceTest, ReplacesWholeKeepingModeAndOwner) {
  const std::string p = path("config.json");
  write(p, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
  }
  const struct stat before = info(p);
  std::ifstream reader(p, std::ios::binary);

  ASSERT_TRUE(file::Replace(p, "new"));
  const struct stat after = info(p);
  EXPECT_EQ(read(p), "new");
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
  }
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), std::string(5000, 'x'));
  EXPECT_TRUE(othersThan("config.json").empty());
}

TEST_F(FileReplaceTest, SymbolicLinkStaysAndItsFileIsReplaced) {
  fs::create_directory(dir_ / "real");
  write(path("real/config.json"), "old");
  fs::create_symlink("real/config.json", dir_ / "config.json");
  ASSERT_TRUE(file::Replace(path("config.json"), "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.json"));
  EXPECT_EQ(read(path("real/config.json")), "new");
}

// A save cut short leaves ".config.json.tmp"; the next save is not stopped by it.
TEST_F(FileReplaceTest, LeftoverTemporaryFileIsTakenOver) {
  write(path(".config.json.tmp"), "half");
  ASSERT_TRUE(file::Replace(path("config.json"), "whole"));
  EXPECT_EQ(read(path("config.json")), "whole");
  EXPECT_TRUE(othersThan("config.json").empty());
}

TEST_F(FileReplaceTest, FailuresLeaveTheOldFileAndNoTemporaryOne) {
  const std::string p = path("config.json");
  write(p, "old content");
  fs::create_directory(dir_ / "folder");
  // The temporary name is taken by a folder: the new file cannot be made.
  fs::create_directory(dir_ / ".blocked.tmp");
  write(path("blocked"), "old content");
  struct Case {
    const char *name;
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"a folder", path("folder"), "open " + path("folder") + ": is a directory"},
      {"a missing folder", path("missing/config.json"),
       "create " + path("missing/.config.json.tmp") + ": no such file or directory"},
      {"temporary name taken", path("blocked"), "create " + path(".blocked.tmp") + ": file exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = file::Replace(c.target, "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_EQ(read(p), "old content");
  EXPECT_EQ(read(path("blocked")), "old content");
}

// A file-size limit makes the write fail half-way (SIGXFSZ ignored, as the
// program does): the old file stays and the temporary one goes.
TEST_F(FileReplaceTest, WriteFailureHalfWayLeavesTheOldFile) {
  const std::string p = path("config.json");
  const std::string old(100, 'o');
  write(p, old);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto *oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = file::Replace(p, std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + p + ": file too large");
  EXPECT_EQ(read(p), old);
  EXPECT_TRUE(othersThan("config.json").empty());
}

TEST_F(FileReplaceTest, FullDiskLeavesTheOldFile) {
  if (auto why = mountTmpfs("small", 64 * 1024); !why.empty())
    GTEST_SKIP() << why;
  const std::string p = path("small/config.json");
  write(p, "{\"old\":true}");
  auto s = file::Replace(p, std::string(200 * 1024, 'n'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + p + ": no space left on device");
  EXPECT_EQ(read(p), "{\"old\":true}");
  EXPECT_FALSE(fs::exists(dir_ / "small/.config.json.tmp"));
}

// config.json bind-mounted on its own: the rename is refused, so the file is
// rewritten in place, longer or shorter, and nothing of the old is left.
TEST_F(FileReplaceTest, SingleBindMountedFileIsRewrittenInPlace) {
  if (auto why = testmount::PrivateNamespace(); !why.empty())
    GTEST_SKIP() << why;
  fs::create_directory(dir_ / "host");
  fs::create_directory(dir_ / "app");
  const std::string hostFile = path("host/config.json");
  const std::string p = path("app/config.json");
  write(hostFile, "short");
  ASSERT_EQ(::chmod(hostFile.c_str(), 0644), 0);
  write(p, "");
  if (auto why = testmount::Bind(hostFile, p); !why.empty())
    GTEST_SKIP() << why;
  mounts_.push_back(p);
  const ino_t inode = info(p).st_ino;
  for (const std::string &text : {std::string(3000, 'L'), std::string("tiny")}) {
    ASSERT_TRUE(file::Replace(p, text));
    EXPECT_EQ(read(p), text);
    EXPECT_EQ(read(hostFile), text) << "the host's file is the one written";
    EXPECT_EQ(info(p).st_ino, inode);
    EXPECT_EQ(info(p).st_mode & 07777, 0644u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "app/.config.json.tmp"));
}

// In place on a full disk: the reservation fails before a byte is written.
TEST_F(FileReplaceTest, BindMountedFileOnAFullDiskStaysWhole) {
  if (auto why = mountTmpfs("small", 64 * 1024); !why.empty())
    GTEST_SKIP() << why;
  fs::create_directory(dir_ / "app");
  const std::string hostFile = path("small/config.json");
  const std::string p = path("app/config.json");
  const std::string old(1000, 'o');
  write(hostFile, old);
  write(p, "");
  if (auto why = testmount::Bind(hostFile, p); !why.empty())
    GTEST_SKIP() << why;
  mounts_.insert(mounts_.begin(), p); // before the tmpfs under it
  auto s = file::Replace(p, std::string(200 * 1024, 'n'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + p + ": no space left on device");
  EXPECT_EQ(read(p), old);
}

// The test hook sees every step, the pieces of the write among them.
TEST_F(FileReplaceTest, HookRunsBeforeEveryStep) {
  int steps = 0;
  file::ReplaceOptions options;
  options.beforeStep = [&] { ++steps; };
  options.writePiece = 10;
  ASSERT_TRUE(file::Replace(path("config.json"), std::string(95, 'x'), options));
  EXPECT_EQ(read(path("config.json")), std::string(95, 'x'));
  // create, 10 pieces, sync, rename, folder sync
  EXPECT_EQ(steps, 14);
}

TEST(FileReadWholeTest, ContentOrTheReason) {
  bool missing = false;
  auto r = file::ReadWhole("/nonexistent-kelvara/x", &missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(missing);
  EXPECT_EQ(r.error().message(), "open /nonexistent-kelvara/x: no such file or directory");
  r = file::ReadWhole("/", &missing);
  ASSERT_FALSE(r);
  EXPECT_FALSE(missing);
  EXPECT_EQ(r.error().message(), "read /: is a directory");
}

} // namespace
