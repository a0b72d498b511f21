/*
 * Exposes the build settings passed in as VORNIK_* macros and formats them into a short version
 * string and the four-line block that the version commands print.
 */
#include "pkg/version/version.h"

#include <cstdio>

namespace vornik::version {

const char* const Version = VORNIK_VERSION;
const char* const GitBranch = VORNIK_GIT_BRANCH;
const char* const GitHash = VORNIK_GIT_HASH;
const char* const BuildTS = VORNIK_BUILD_TS;

std::string GetVersion(const std::string& version, const std::string& git_hash) {
  if (git_hash.empty()) return version;
  // A hash shorter than seven characters is used whole, since substr stops at the end of the
  // string.
  return version + "-" + git_hash.substr(0, 7);
}

std::string GetVersion() { return GetVersion(Version, GitHash); }

std::string FullVersionInfo(const std::string& version, const std::string& branch,
                            const std::string& git_hash, const std::string& build_ts) {
  std::string out;
  // Each label is padded so that every value starts in column 20.
  out += "Version:           " + GetVersion(version, git_hash) + "\n";
  out += "Git Branch:        " + branch + "\n";
  out += "Git Commit:        " + git_hash + "\n";
  out += "Build Time (UTC):  " + build_ts + "\n";
  return out;
}

void PrintFullVersionInfo() {
  std::string text = FullVersionInfo(Version, GitBranch, GitHash, BuildTS);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vornik::version
