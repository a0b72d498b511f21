// Build information fixed when the programs are built.
#pragma once

#include <string>

namespace vornik::version {

// Raw build settings; each is empty when the build did not set it.
extern const char* const Version;
extern const char* const GitBranch;
extern const char* const GitHash;
extern const char* const BuildTS;

// Version, or Version + "-" + the first 7 characters of GitHash.
std::string GetVersion();
std::string GetVersion(const std::string& version, const std::string& git_hash);

// The four-line block printed by the `version` commands.
std::string FullVersionInfo(const std::string& version, const std::string& branch,
                            const std::string& git_hash, const std::string& build_ts);
// Writes FullVersionInfo of this build to standard output.
void PrintFullVersionInfo();

}  // namespace vornik::version
