#include "pkg/util/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

// The Rss of the mapping that starts at `addr`, from /proc/self/smaps.
long RssKib(const void* addr) {
  std::ifstream in("/proc/self/smaps");
  std::ostringstream want;
  want << std::hex << reinterpret_cast<std::uintptr_t>(addr) << '-';
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Headers start with a lower-case hex address, fields with a capital.
    if (!line.empty() && (std::isdigit(line[0]) || (line[0] >= 'a' && line[0] <= 'f'))) {
      inside = line.starts_with(want.str());
    } else if (inside && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

class CodeMapping {
 public:
  CodeMapping(const std::string& path, size_t size) : size_(size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    addr_ = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0));
    ::close(fd);
    EXPECT_NE(addr_, MAP_FAILED);
  }
  ~CodeMapping() { ::munmap(addr_, size_); }
  char* addr() const { return addr_; }

 private:
  size_t size_;
  char* addr_;
};

TEST(DropStartupCodeTest, DropsCleanCodePagesAndKeepsWrittenOnes) {
  testing::TempDir tmp;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string content(4 * page, 'c');
  CodeMapping clean(tmp.WriteFile("clean", content), content.size());
  CodeMapping patched(tmp.WriteFile("patched", content), content.size());
  volatile char sink = 0;
  for (size_t i = 0; i < content.size(); i += page) sink = sink + clean.addr()[i];
  // A patched code page (as a loader applying relocations would) is the
  // process's own copy and must survive.
  ASSERT_EQ(::mprotect(patched.addr(), page, PROT_READ | PROT_WRITE), 0);
  patched.addr()[0] = 'p';
  ASSERT_EQ(::mprotect(patched.addr(), page, PROT_READ | PROT_EXEC), 0);
  ASSERT_GT(RssKib(clean.addr()), 0);

  EXPECT_GT(DropStartupCode(), 0u);
  EXPECT_EQ(RssKib(clean.addr()), 0);
  // Dropped pages read back from the file; the patched mapping is untouched.
  EXPECT_EQ(std::string(clean.addr(), content.size()), content);
  EXPECT_EQ(patched.addr()[0], 'p');
  EXPECT_EQ(std::string(patched.addr() + 1, content.size() - 1), content.substr(1));
}

}  // namespace
}  // namespace vornik::util
