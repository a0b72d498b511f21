/*
 * Checks how the short version string cuts the hash and how the full version block is laid out,
 * empty settings included.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

namespace vornik::version {
namespace {

TEST(VersionTest, GetVersionCutsTheCommitToSevenCharacters) {
  struct Case {
    std::string version, hash, want;
  } cases[] = {
      {"v2.1.0", "", "v2.1.0"},
      {"v2.1.0", "1a2b3c4d5e6f", "v2.1.0-1a2b3c4"},
      {"v2.1.0", "abcde", "v2.1.0-abcde"},
      {"", "", ""},
  };
  // The cases cover no hash, a long hash cut to seven characters, a short hash kept whole, and
  // everything empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(GetVersion(c.version, c.hash), c.want);
  }
}

TEST(VersionTest, FullInfoPutsEveryValueInColumnTwenty) {
  // "0123456789abcdef" is cut to "0123456" in the Version line but printed whole as the commit.
  EXPECT_EQ(FullVersionInfo("v1", "main", "0123456789abcdef", "2026-01-01"),
            "Version:           v1-0123456\n"
            "Git Branch:        main\n"
            "Git Commit:        0123456789abcdef\n"
            "Build Time (UTC):  2026-01-01\n");
  // Empty settings leave the label and its space.
  EXPECT_EQ(FullVersionInfo("v1", "", "", ""),
            "Version:           v1\nGit Branch:        \nGit Commit:        \n"
            "Build Time (UTC):  \n");
}

}  // namespace
}  // namespace vornik::version
