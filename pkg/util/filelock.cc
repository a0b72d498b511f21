#include "pkg/util/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vornik::util {

FileLock NewFileLock(std::string lockfile) { return FileLock(std::move(lockfile)); }

Status FileLock::Lock() {
  // The file is truncated and written: a link planted at its path must not
  // redirect that write to another file.
  int fd = ::open(lockfile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + lockfile_, errno);
  f_.reset(fd);
  // flock belongs to the open file description: it ends when f_ is closed.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError("", errno);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Ok();
  std::string pid = std::to_string(::getpid());
  // The id is informative only; a failed write does not matter.
  [[maybe_unused]] ssize_t n = ::write(fd, pid.data(), pid.size());
  return Ok();
}

}  // namespace vornik::util
