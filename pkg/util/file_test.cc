/*
 * Runs the file helpers against a fresh TempDir in each test and checks both the results on disk
 * and the exact error texts. The removal and atomic-write tests plant symbolic links to show that
 * neither reaches through them. The atomic-write tests count directory entries to show that no
 * temporary file survives success or failure.
 */
#include "pkg/util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/util/fd.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

using vornik::testing::ReadFileOrDie;
using vornik::testing::TempDir;

// Counts every entry, hidden names included, so a leftover ".name.tmp-<suffix>" temporary file
// raises the count.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// "" gives "" because it first becomes "." and the dot is then cut; "a.b/c" shows that a dot in a
// directory part is never cut.
TEST(FilenameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/useradd.sh", "useradd"},
      {"useradd", "useradd"},
      {"/x/useradd.tar.gz", "useradd.tar"},
      {"dir/name/", "name"},
      {"", ""},
      {"/", "/"},
      {"///", "/"},
      {".bashrc", ""},
      {"a.b/c", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Filename(c.in), c.want);
  }
}

TEST(ReadWriteTest, RoundTripAndErrors) {
  TempDir tmp;
  std::string path = tmp.Join("f");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // 200 KiB plus a tail is more than the 64 KiB read buffer, so ReadFile has to append several
  // reads.
  std::string big(200 * 1024, 'x');
  big += "tail";
  ASSERT_OK(WriteFile(fd.get(), big));
  auto got = ReadFile(path);
  ASSERT_OK(got);
  EXPECT_EQ(*got, big);
  EXPECT_TRUE(Exists(path));

  auto missing = ReadFile(tmp.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tmp.Join("nope") + ": no such file or directory");
  EXPECT_FALSE(Exists(tmp.Join("nope")));

  UniqueFd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A write to a read-only descriptor fails with EBADF, and the error names the file through its
  // /proc link.
  auto st = WriteFile(ro.get(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ": bad file descriptor");
}

TEST(RemoveTest, RemoveFileAndDir) {
  TempDir tmp;
  std::string f = tmp.WriteFile("f", "x");
  ASSERT_OK(RemoveFile(f));
  EXPECT_FALSE(Exists(f));
  auto st = RemoveFile(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + f + ": no such file or directory");

  ASSERT_OK(MakeDir(tmp.Join("empty")));
  // An empty directory goes through RemoveFile's rmdir fallback, while a non-empty one reports
  // rmdir's error instead of unlink's.
  ASSERT_OK(RemoveFile(tmp.Join("empty")));
  tmp.WriteFile("full/x", "x");
  st = RemoveFile(tmp.Join("full"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + tmp.Join("full") + ": directory not empty");
}

TEST(RemoveTest, RemoveDirTreeDoesNotFollowLinks) {
  TempDir tmp;
  std::string outside = tmp.WriteFile("outside/keep", "keep");
  tmp.WriteFile("tree/a/b/c", "1");
  tmp.WriteFile("tree/a/d", "2");
  tmp.WriteFile("tree/e", "3");
  // The link inside the tree points outside it; removal must delete the link and leave
  // outside/keep intact.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("tree/a/link").c_str()), 0);
  ASSERT_OK(RemoveDir(tmp.Join("tree")));
  EXPECT_FALSE(Exists(tmp.Join("tree")));
  EXPECT_EQ(ReadFileOrDie(outside), "keep");
  EXPECT_OK(RemoveDir(tmp.Join("tree")));  // missing is fine
  std::string file = tmp.WriteFile("plain", "x");
  // A plain file goes on RemoveDir's first unlink, with no walk.
  EXPECT_OK(RemoveDir(file));
  EXPECT_FALSE(Exists(file));
}

TEST(MakeDirTest, CreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  // Doubled and trailing slashes in the request must still produce a/b/c.
  std::string deep = tmp.Join("a/b//c/");
  ASSERT_OK(MakeDir(deep));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("a/b/c")));
  EXPECT_OK(MakeDir(deep));

  // A zero umask lets the requested 0750 show exactly. The umask is restored before asserting, so
  // a failure does not leave it changed for later tests.
  mode_t old = ::umask(0);
  auto st = MakeDirAll(tmp.Join("m/n"), 0750);
  ::umask(old);
  ASSERT_OK(st);
  struct stat s;
  ASSERT_EQ(::stat(tmp.Join("m").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0750u);

  std::string file = tmp.WriteFile("file", "x");
  // Creation stops at the first level that is a file, and the error names that level, not the full
  // request.
  st = MakeDir(file + "/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
  st = MakeDir(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
}

TEST(WriteFileAtomicTest, ReplacesWithExactMode) {
  TempDir tmp;
  std::string path = tmp.WriteFile("config.yaml", "old", 0644);
  // Under umask 0777 a mode taken from open would come out as 0000, so this loop shows the mode
  // comes from fchmod.
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    auto st = WriteFileAtomic(path, "new content", 0600);
    ::umask(old);
    ASSERT_OK(st);
    EXPECT_EQ(ReadFileOrDie(path), "new content");
    struct stat s;
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(CountEntries(tmp.path()), 1u);  // no temporary file left
}

TEST(WriteFileAtomicTest, ReplacesSymlinkItselfNotItsTarget) {
  TempDir tmp;
  std::string target = tmp.WriteFile("target", "target");
  std::string link = tmp.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_OK(WriteFileAtomic(link, "mine", 0600));
  EXPECT_EQ(ReadFileOrDie(target), "target");
  EXPECT_EQ(ReadFileOrDie(link), "mine");
  // The link has become a regular file that holds the new content.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(WriteFileAtomicTest, FailureLeavesOldAndNoTemp) {
  TempDir tmp;
  // A directory in the way makes the rename fail after the temp was written.
  tmp.WriteFile("dir/inner", "inner");
  // The temporary file is written and synced, then renaming a file over a non-empty directory
  // fails, and the temporary file must be gone.
  auto st = WriteFileAtomic(tmp.Join("dir"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename "), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadFileOrDie(tmp.Join("dir/inner")), "inner");
  EXPECT_EQ(CountEntries(tmp.path()), 1u);

  // A missing parent makes the temporary file's own open fail before anything is written.
  st = WriteFileAtomic(tmp.Join("missing/x"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vornik::util
