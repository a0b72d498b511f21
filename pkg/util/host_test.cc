#include "pkg/util/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

TEST(PlatformFromTest, Table) {
  vornik::testing::TempDir tmp;
  std::string ubuntu = tmp.WriteFile("ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
  std::string rocky =
      tmp.WriteFile("rocky", "NAME=\"Rocky Linux\"\nID_LIKE=\"rhel centos fedora\"\n");
  std::string centos = tmp.WriteFile("centos", "CentOS Linux release 7.9.2009 (Core)\n");
  std::string debian = tmp.WriteFile("debian", "NAME=\"Debian GNU/Linux\"\n");
  std::string missing = tmp.Join("missing");
  std::string dir = tmp.path();  // exists but cannot be read as a file
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"ubuntu after missing file", {missing, ubuntu}, "Ubuntu"},
      {"no files", {missing, missing}, ""},
      {"rocky before centos", {rocky}, "Rocky"},
      {"first hit wins", {centos, ubuntu}, "CentOS"},
      {"file without a name is skipped", {debian, centos}, "CentOS"},
      {"unreadable is skipped", {dir, ubuntu}, "Ubuntu"},
      {"nothing known", {debian}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlatformFrom(c.files), c.want);
  }
}

TEST(HostTest, HostnameAndOSName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Hostname(), buf);
  InitOSName();
  EXPECT_EQ(OSName(), Platform());
}

}  // namespace
}  // namespace vornik::util
