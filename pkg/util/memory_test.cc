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
#include <vector>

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

// Which of the `n` pages from `addr` are mapped in, from /proc/self/pagemap.
std::vector<bool> Present(const char* addr, size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(n);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, entries.data(), n * 8,
                    static_cast<off_t>(reinterpret_cast<std::uintptr_t>(addr) / page * 8)),
            static_cast<ssize_t>(n * 8));
  ::close(fd);
  std::vector<bool> present;
  for (std::uint64_t e : entries) present.push_back((e >> 63) != 0);
  return present;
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
  for (size_t i = 0; i < content.size(); i += page) {
    sink = sink + clean.addr()[i] + patched.addr()[i];
  }
  // A page patched while the whole mapping was writable (as a loader applying
  // relocations does before sealing it read-only) is the process's own copy
  // and must survive; the mapping's other pages are clean.
  const size_t patchedPage = 2 * page;
  ASSERT_EQ(::mprotect(patched.addr(), content.size(), PROT_READ | PROT_WRITE), 0);
  patched.addr()[patchedPage] = 'p';
  ASSERT_EQ(::mprotect(patched.addr(), content.size(), PROT_READ), 0);
  ASSERT_GT(RssKib(clean.addr()), 0);
  ASSERT_EQ(Present(patched.addr(), 4), std::vector<bool>({true, true, true, true}));

  EXPECT_GT(DropStartupCode(), 0u);
  EXPECT_EQ(RssKib(clean.addr()), 0);
  EXPECT_EQ(Present(patched.addr(), 4), std::vector<bool>({false, false, true, false}));
  // Dropped pages read back from the file; the patch is kept.
  EXPECT_EQ(std::string(clean.addr(), content.size()), content);
  std::string want = content;
  want[patchedPage] = 'p';
  EXPECT_EQ(std::string(patched.addr(), content.size()), want);
}

}  // namespace
}  // namespace vornik::util
