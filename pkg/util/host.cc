#include "pkg/util/host.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "pkg/util/file.h"

namespace vornik::util {
namespace {

// Written once by InitOSName before other threads run; read-only after.
std::string& OSNameStorage() {
  static std::string name;
  return name;
}

}  // namespace

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string PlatformFrom(const std::vector<std::string>& release_files) {
  for (const std::string& file : release_files) {
    auto content = ReadFile(file);
    if (!content) continue;
    std::string lower = *content;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* name : {"Rocky", "Ubuntu", "CentOS"}) {
      std::string needle = name;
      std::transform(needle.begin(), needle.end(), needle.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.find(needle) != std::string::npos) return name;
    }
  }
  return "";
}

std::string Platform() {
  return PlatformFrom(
      {"/etc/centos-release", "/etc/os-release", "/etc/system-release", "/etc/redhat-release"});
}

void InitOSName() { OSNameStorage() = Platform(); }

const std::string& OSName() { return OSNameStorage(); }

}  // namespace vornik::util
