/*
 * Table tests for CompareVersion, each run with the arguments in both orders, and tests of
 * GetOneInstalledPluginLatestVersion on a plugin tree built in a temporary root. LatestVersionTest
 * points the current file at root_/bin/agent for each test, and the tests write the "demo"
 * plugin's entries under root_/plugin/demo.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/util/archive/archive.h"
#include "pkg/util/file.h"
#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

TEST(CompareVersionTest, Order) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"v1.10", "1.9", 1},
      {"V2", "v2", 0},
      {"vvV3", "3", 0},
      {"1.0", "1", 1},
      {"1.a", "1.0", 0},
      {"", "0.1", -1},
      {"", "", 0},
      {"1..2", "1.0.2", 0},
      {"1.2.3", "1.2.4", -1},
      {"2.0", "10.0", -1},
      {"01.002", "1.2", 0},
      // Signs: an optional "+" or "-", nothing else around the digits.
      {"1.-1", "1.0", -1},
      {"1.+5", "1.5", 0},
      {"1.-0", "1.0", 0},
      {"1.+", "1.0", 0},
      {"1.--1", "1.0", 0},
      {"1. 2", "1.0", 0},
      {"1.2a", "1.0", 0},
      // Beyond int64 a part counts as the nearest end of the range.
      {"99999999999999999999", "9223372036854775807", 0},
      {"9223372036854775808", "9223372036854775806", 1},
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"99999999999999999999", "-99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want);
    // Swapping the arguments must negate the result; for equal cases -0 is 0.
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want);
  }
}

class LatestVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentFileForTesting(root_.Join("bin/agent")); }
  // Clearing the override after each test keeps root_ from leaking into later tests.
  void TearDown() override { SetCurrentFileForTesting(std::nullopt); }

  std::string PluginDir() const { return GetOneInstalledPluginDir("demo"); }
  void AddDir(const std::string& name) const {
    ASSERT_OK(MakeDirAll(PluginDir() + "/" + name, 0755));
  }

  testing::TempDir root_;
};

TEST_F(LatestVersionTest, PicksGreatestDirectory) {
  AddDir("1.0.2");
  AddDir("1.0.10");
  AddDir("1.0.9");
  // A regular file and a symlink carry greater version names but are not directories, so neither
  // counts. 1.0.10 then beats 1.0.9 numerically.
  root_.WriteFile("plugin/demo/2.0.0", "not a version directory");
  ASSERT_EQ(::symlink("1.0.2", (PluginDir() + "/3.0.0").c_str()), 0);
  EXPECT_EQ(GetOneInstalledPluginLatestVersion("demo"), "1.0.10");
}

TEST_F(LatestVersionTest, EqualNamesGiveByteWiseGreatest) {
  AddDir("1.0");
  AddDir("v1.0");
  AddDir("V1.0");
  EXPECT_EQ(GetOneInstalledPluginLatestVersion("demo"), "v1.0");
}

TEST_F(LatestVersionTest, EmptyWithoutVersions) {
  EXPECT_EQ(GetOneInstalledPluginLatestVersion("demo"), "");  // no plugin directory
  // An empty name creates only the plugin directory itself.
  AddDir("");
  root_.WriteFile("plugin/demo/1.0.0", "");
  EXPECT_EQ(GetOneInstalledPluginLatestVersion("demo"), "");
}

}  // namespace
}  // namespace vornik::util
