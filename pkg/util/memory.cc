#include "pkg/util/memory.h"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vornik::util {
namespace {

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool readonly_file = false;  // a private, read-only mapping of a file
  std::size_t rss_kib = 0, anon_kib = 0;
};

bool ParseHex(std::string_view s, std::uintptr_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "<start>-<end> <perms> <offset> <dev> <inode> [path]"
bool ParseHeader(std::string_view line, Mapping& m) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) {
    return false;
  }
  if (!ParseHex(line.substr(0, dash), m.start) ||
      !ParseHex(line.substr(dash + 1, space - dash - 1), m.end)) {
    return false;
  }
  std::istringstream rest{std::string(line.substr(space + 1))};
  std::string perms, offset, dev, inode, path;
  rest >> perms >> offset >> dev >> inode >> path;
  m.readonly_file =
      (perms == "r-xp" || perms == "r--p") && inode != "0" && path.starts_with('/');
  return true;
}

std::size_t Field(std::string_view line) {
  std::size_t kib = 0;
  const auto digits = line.find_first_of("0123456789");
  if (digits != std::string_view::npos) {
    std::from_chars(line.data() + digits, line.data() + line.size(), kib);
  }
  return kib;
}

std::size_t Drop(const Mapping& m) {
  if (!m.readonly_file || m.anon_kib != 0 || m.rss_kib == 0 || m.end <= m.start) return 0;
  if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return 0;
  return m.rss_kib;
}

}  // namespace

std::size_t DropCodeMappings(std::string_view smaps) {
  std::size_t dropped = 0;
  Mapping cur;
  bool have = false;
  while (!smaps.empty()) {
    const auto nl = smaps.find('\n');
    const std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    Mapping next;
    if (ParseHeader(line, next)) {
      if (have) dropped += Drop(cur);
      cur = next;
      have = true;
    } else if (line.starts_with("Rss:")) {
      cur.rss_kib = Field(line);
    } else if (line.starts_with("Anonymous:")) {
      cur.anon_kib = Field(line);
    }
  }
  if (have) dropped += Drop(cur);
  return dropped;
}

std::size_t DropStartupCode() {
  std::ifstream in("/proc/self/smaps");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return DropCodeMappings(text.str());
}

}  // namespace vornik::util
