// Exclusive single-instance lock on a file, held for as long as the FileLock
// (and so its open file) lives. Coordinates processes: a second Lock on the
// same path fails, in another process or in this one.
#pragma once

#include <string>

#include "pkg/util/fd.h"
#include "pkg/util/status.h"

namespace vornik::util {

class FileLock {
 public:
  explicit FileLock(std::string lockfile) : lockfile_(std::move(lockfile)) {}

  // Opens (creating with mode 0600) and locks the file without waiting, then
  // writes our process id into it. A lock held elsewhere gives
  // "resource temporarily unavailable". There is no unlock: the lock ends
  // with this object or the process.
  Status Lock();

  const std::string& lockfile() const { return lockfile_; }

 private:
  std::string lockfile_;
  UniqueFd f_;  // absent until Lock
};

FileLock NewFileLock(std::string lockfile);

}  // namespace vornik::util
