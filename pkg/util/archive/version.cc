/*
 * Compares dotted version strings as sequences of 64-bit integers and picks the newest version
 * subdirectory of an installed plugin. VersionParts lowercases the text, drops leading "v"s and
 * splits at dots; PartNumber turns each piece into a saturated integer. CompareVersion compares
 * part by part, and on an equal prefix the longer list wins. GetOneInstalledPluginLatestVersion
 * runs CompareVersion over the directory entries, using IsDirEntry to skip non-directories.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "pkg/util/archive/archive.h"
#include "pkg/util/path.h"

namespace vornik::util {
namespace {

// One part's number: optional sign, then at least one ASCII digit; anything
// else is 0 and out-of-range values saturate.
int64_t PartNumber(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  for (char c : part) {
    // "2a" or " 2" gives 0 here, so from_chars below sees only digits and can fail only by
    // overflow.
    if (c < '0' || c > '9') return 0;
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
  (void)ptr;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // "9223372036854775808" fits in uint64 but not in int64, hence the magnitude test. With a
    // minus sign that value saturates to min, which is exactly -9223372036854775808.
    if (ec == std::errc::result_out_of_range || magnitude > kMax) {
      return std::numeric_limits<int64_t>::min();
    }
    return -static_cast<int64_t>(magnitude);
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(magnitude);
}

std::vector<int64_t> VersionParts(const std::string& version) {
  std::string text = version;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Every leading v is dropped, so "vvV3" gives "3".
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  // Splitting at every "." always yields at least one part, "" included.
  std::vector<int64_t> parts;
  for (;;) {
    size_t dot = rest.find('.');
    // "1..2" gives [1, 0, 2], and "" gives [0].
    parts.push_back(PartNumber(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool IsDirEntry(int dirFd, const dirent& e) {
  // When d_type is unknown, fstatat without following links decides, so a link to a directory
  // never counts.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dirFd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int CompareVersion(const std::string& version1, const std::string& version2) {
  std::vector<int64_t> a = VersionParts(version1);
  std::vector<int64_t> b = VersionParts(version2);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  // After an equal prefix the longer list wins, so "1.0" is greater than "1".
  if (a.size() > b.size()) return 1;
  if (a.size() < b.size()) return -1;
  return 0;
}

std::string GetOneInstalledPluginLatestVersion(const std::string& plugin) {
  std::string dir = GetOneInstalledPluginDir(plugin);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  DIR* d = ::fdopendir(fd);  // owns fd from here on
  if (d == nullptr) {
    ::close(fd);
    return "";
  }
  std::string latest;
  bool found = false;
  // readdir returns null both at the end and on error. Clearing errno first lets the check after
  // the loop tell the two apart, and an error yields "".
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !IsDirEntry(::dirfd(d), *e)) continue;
    // The first directory is taken without comparing, because latest "" would otherwise compare as
    // [0].
    int order = found ? CompareVersion(std::string(name), latest) : 1;
    // Equal versions fall back to byte order, so among "1.0", "V1.0" and "v1.0" the result is
    // "v1.0".
    if (order > 0 || (order == 0 && name > latest)) {
      latest = name;
      found = true;
    }
  }
  int err = errno;
  ::closedir(d);
  return err == 0 ? latest : "";
}

}  // namespace vornik::util
