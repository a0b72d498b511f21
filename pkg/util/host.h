// Facts about the host.
#pragma once

#include <string>
#include <vector>

namespace vornik::util {

// The host name; empty when it cannot be read.
std::string Hostname();

// The operating-system family: "Rocky", "Ubuntu", "CentOS" or "".
std::string Platform();

// Platform() over the given release files: the first readable file that names
// a family (tested in the order Rocky, Ubuntu, CentOS, case-insensitively)
// decides; files naming none are skipped.
std::string PlatformFrom(const std::vector<std::string>& release_files);

// Sets OSName() from Platform(). Call once at start, before other threads.
void InitOSName();
// The family determined by InitOSName(); empty before.
const std::string& OSName();

}  // namespace vornik::util
