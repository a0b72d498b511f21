/*
 * Checks the path helpers against tables of inputs, then checks every executable-derived path.
 * Those path tests set the current-file override and clear it in TearDown, so the last test sees
 * the real test binary.
 */
#include "pkg/util/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

// Every input runs under its own trace, so a failing row names its input.
TEST(CleanPathTest, Table) {
  // Cases from Go's path.Clean.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/../..", "/"},
      {"abc/../../def", "../def"},
      {"/../abc", "/abc"},
      {"a/../b/../../c", "../c"},
      {"abc/./../def", "def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPathTest, SkipsEmptyAndCleans) {
  // No elements and all-empty elements both give "", not ".".
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/opt/a/bin", "..", "plugin"}), "/opt/a/plugin");
  EXPECT_EQ(JoinPath({"a/", "/b/"}), "a/b");
  // "./../plugin" cleans to "../plugin", because a leading ".." cannot be removed.
  EXPECT_EQ(JoinPath({".", "..", "plugin"}), "../plugin");
}

// Each rejection must quote the bad value in its message. "..." and ".hidden" are valid single
// elements.
TEST(ValidatePathElementTest, Table) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) {
    SCOPED_TRACE(bad);
    auto st = ValidatePathElement(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(std::string("\"") + bad + "\""), std::string::npos)
        << st.error().message();
  }
  for (const char* good : {"a", "...", "v1.2.3", ".hidden", "a b"}) {
    SCOPED_TRACE(good);
    EXPECT_OK(ValidatePathElement(good));
  }
}

class ExecutablePathsTest : public ::testing::Test {
 protected:
  // Restores the real executable so the override does not leak into later tests.
  void TearDown() override { SetCurrentFileForTesting(std::nullopt); }
};

TEST_F(ExecutablePathsTest, DerivedFromExecutable) {
  SetCurrentFileForTesting("/opt/a/bin/agent");
  EXPECT_EQ(GetCurrentDir(), "/opt/a/bin");
  // The directory is already absolute, so GetWorkSpace returns it without consulting the working
  // directory.
  EXPECT_EQ(GetWorkSpace(), "/opt/a/bin");
  EXPECT_EQ(GetAgentLockFile(), "/opt/a/bin/lock");
  EXPECT_EQ(GetInstalledPluginDir(), "/opt/a/plugin");
  EXPECT_EQ(GetInstalledPluginFile(), "/opt/a/plugin/installed.json");
  EXPECT_EQ(GetInstalledPluginDB(), "/opt/a/plugin/installed.db");
  EXPECT_EQ(GetPluginLogDir(), "/opt/a/plugin/log");
  EXPECT_EQ(GetOneInstalledPluginDir("p"), "/opt/a/plugin/p");
  EXPECT_EQ(GetOnePluginLockFile("p"), "/opt/a/plugin/p.lock");
  EXPECT_EQ(GetOneInstalledPluginVersionDir("p", "1.0"), "/opt/a/plugin/p/1.0");
  EXPECT_EQ(GetOneInstalledPluginVersionInstallScript("p", "1.0"),
            "/opt/a/plugin/p/1.0/install.sh");
  EXPECT_EQ(GetOneInstalledPluginVersionRunScript("p", "1.0"), "/opt/a/plugin/p/1.0/run.sh");
  EXPECT_EQ(GetOneInstalledPluginVersionCheckScript("p", "1.0"), "/opt/a/plugin/p/1.0/check.sh");
  EXPECT_EQ(GetOneInstalledPluginVersionUpdateScript("p", "1.0"), "/opt/a/plugin/p/1.0/update.sh");
  EXPECT_EQ(GetOneInstalledPluginVersionRemoveScript("p", "1.0"), "/opt/a/plugin/p/1.0/remove.sh");
}

// An empty executable path gives the directory ".", so the derived paths become relative. The
// plugin directory becomes "../plugin", and the workspace becomes the working directory itself.
TEST_F(ExecutablePathsTest, UnknownExecutableIsRelativeToWorkingDir) {
  SetCurrentFileForTesting("");
  EXPECT_EQ(GetCurrentDir(), ".");
  EXPECT_EQ(GetInstalledPluginDir(), "../plugin");
  EXPECT_EQ(GetAgentLockFile(), "lock");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetWorkSpace(), cwd);
}

TEST_F(ExecutablePathsTest, RealExecutableIsThisTest) {
  std::string file = GetCurrentFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file[0], '/');
  EXPECT_NE(file.find("util_path_test"), std::string::npos) << file;
  // GetWorkSpace is the binary's own directory, so appending the binary's name must give back the
  // resolved path.
  EXPECT_EQ(GetWorkSpace() + "/util_path_test", file);
}

}  // namespace
}  // namespace vornik::util
