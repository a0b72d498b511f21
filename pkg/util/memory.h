// Keeping a long-running process's resident set small.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornik::util {

// Unmaps the resident pages of the program's and its libraries' code and
// read-only data, so that only what is used from here on counts in the
// resident set. The pages are clean copies of the files, which the kernel may
// reclaim at any time anyway; whatever is used later is mapped again from the
// page cache. Call once start-up is over. Returns the KiB dropped.
std::size_t DropStartupCode();

// DropStartupCode over the text of /proc/self/smaps: the pages of private,
// read-only mappings of a file, except those the process wrote to (relocated,
// say), which are its own anonymous copies and stay.
std::size_t DropCodeMappings(std::string_view smaps);

}  // namespace vornik::util
