#include "pkg/util/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

using vornik::testing::ReadFileOrDie;
using vornik::testing::TempDir;

constexpr char kHeld[] = "resource temporarily unavailable";

TEST(FileLockTest, LockWritesPidAndExcludesSecondLockInProcess) {
  TempDir tmp;
  std::string path = tmp.WriteFile("lock", "123456789 stale content");
  ::chmod(path.c_str(), 0644);
  {
    FileLock first = NewFileLock(path);
    EXPECT_EQ(first.lockfile(), path);
    ASSERT_OK(first.Lock());
    EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));

    FileLock second = NewFileLock(path);
    auto st = second.Lock();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kHeld);
    EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
  }
  // Released with the first object.
  FileLock third = NewFileLock(path);
  EXPECT_OK(third.Lock());
}

TEST(FileLockTest, NewFileIsPrivate) {
  TempDir tmp;
  mode_t old = ::umask(0);
  FileLock lock = NewFileLock(tmp.Join("lock"));
  auto st = lock.Lock();
  ::umask(old);
  ASSERT_OK(st);
  struct stat s;
  ASSERT_EQ(::stat(tmp.Join("lock").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
}

TEST(FileLockTest, OpenError) {
  TempDir tmp;
  std::string path = tmp.Join("missing/lock");
  auto st = NewFileLock(path).Lock();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + path + ": no such file or directory");
}

TEST(FileLockTest, LinkAtThePathIsRefusedAndItsTargetKept) {
  TempDir tmp;
  std::string target = tmp.WriteFile("target", "precious");
  std::string path = tmp.Join("lock");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto st = NewFileLock(path).Lock();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFileOrDie(target), "precious");
}

TEST(FileLockTest, SecondProcessFailsAtOnceThenSucceedsAfterExit) {
  TempDir tmp;
  std::string path = tmp.Join("lock");
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock lock = NewFileLock(path);
    char c = lock.Lock() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // hold the lock until told
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(child));

  FileLock mine = NewFileLock(path);
  auto st = mine.Lock();  // must not wait for the child
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kHeld);
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(child));

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_OK(mine.Lock());
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace vornik::util
