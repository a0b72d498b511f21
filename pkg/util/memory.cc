#include "pkg/util/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/fd.h"
#include "pkg/util/file.h"

// Everything here avoids iostreams and locales: code that runs after the
// pages are dropped maps its own pages in again, so the less of it the better.
namespace vornik::util {
namespace {

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool readonly_file = false;  // a private, read-only mapping of a file
  std::size_t rss_kib = 0, anon_kib = 0;
};

struct Range {
  std::uintptr_t start, end;
  std::size_t resident_kib;
};

bool ParseHex(std::string_view s, std::uintptr_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// Cuts the next space-separated word off the front of `s`.
std::string_view NextWord(std::string_view& s) {
  const auto begin = s.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(begin);
  const auto end = s.find(' ');
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return word;
}

// "<start>-<end> <perms> <offset> <dev> <inode> [path]"
bool ParseHeader(std::string_view line, Mapping& m) {
  const std::string_view range = NextWord(line);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos || !ParseHex(range.substr(0, dash), m.start) ||
      !ParseHex(range.substr(dash + 1), m.end)) {
    return false;
  }
  const std::string_view perms = NextWord(line);
  NextWord(line);  // offset
  NextWord(line);  // device
  const std::string_view inode = NextWord(line);
  const std::string_view path = NextWord(line);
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

// /proc/self/pagemap entry bits.
constexpr std::uint64_t kPresent = 1ull << 63;
constexpr std::uint64_t kSwapped = 1ull << 62;
constexpr std::uint64_t kFilePage = 1ull << 61;

// The runs of pages of `m` that are not the process's own: a page written to
// (an anonymous copy, in memory or swapped out) holds data the file does not.
void FilePageRanges(const Mapping& m, std::vector<Range>& out) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t count = (m.end - m.start) / page;
  std::vector<std::uint64_t> entries(count);
  const UniqueFd fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
  if (::pread(fd.get(), entries.data(), static_cast<std::size_t>(bytes),
              static_cast<off_t>(m.start / page * sizeof(std::uint64_t))) != bytes) {
    return;
  }

  std::size_t run = 0;       // first page of the current run of file pages
  std::size_t resident = 0;  // its pages in memory
  for (std::size_t i = 0; i <= count; ++i) {
    const bool own = i == count || (entries[i] & kSwapped) != 0 ||
                     ((entries[i] & kPresent) != 0 && (entries[i] & kFilePage) == 0);
    if (!own) {
      if ((entries[i] & kPresent) != 0) ++resident;
      continue;
    }
    if (run < i) out.push_back({m.start + run * page, m.start + i * page, resident * page / 1024});
    resident = 0;
    run = i + 1;
  }
}

void Collect(const Mapping& m, std::vector<Range>& out) {
  if (!m.readonly_file || m.rss_kib == 0 || m.end <= m.start) return;
  if (m.anon_kib != 0) {
    FilePageRanges(m, out);
  } else {
    out.push_back({m.start, m.end, m.rss_kib});
  }
}

}  // namespace

std::size_t DropCodeMappings(std::string_view smaps) {
  std::vector<Range> ranges;
  Mapping cur;
  bool have = false;
  while (!smaps.empty()) {
    const auto nl = smaps.find('\n');
    const std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    Mapping next;
    if (ParseHeader(line, next)) {
      if (have) Collect(cur, ranges);
      cur = next;
      have = true;
    } else if (line.starts_with("Rss:")) {
      cur.rss_kib = Field(line);
    } else if (line.starts_with("Anonymous:")) {
      cur.anon_kib = Field(line);
    }
  }
  if (have) Collect(cur, ranges);

  // Dropped last and together, so that little code runs after the code is gone.
  std::size_t dropped = 0;
  for (const Range& r : ranges) {
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) {
      dropped += r.resident_kib;
    }
  }
  return dropped;
}

std::size_t DropStartupCode() {
  const Result<std::string> smaps = ReadFile("/proc/self/smaps");
  return smaps ? DropCodeMappings(*smaps) : 0;
}

}  // namespace vornik::util
