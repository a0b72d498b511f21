/*
 * Wraps POSIX file calls in helpers that report failures as "<op> <path>: <errno text>" through
 * ErrnoError, holding descriptors in UniqueFd so early returns close them. Recursive removal works
 * relative to open directory descriptors with the *at calls, and it reads each directory in full
 * before removing its entries. Atomic replacement writes a hidden, uniquely named temporary file
 * beside the target, syncs it, renames it over the target and then syncs the directory.
 */
#include "pkg/util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pkg/util/fd.h"
#include "pkg/util/path.h"

namespace vornik::util {
namespace {

// Turns a descriptor back into a path for error texts by reading its /proc/self/fd link; if
// readlink fails, the link path itself is returned.
std::string FdName(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return link;
  return std::string(target, static_cast<size_t>(n));
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes `name` below `parent` (an open directory or AT_FDCWD); `full` is the
// path used in error texts.
Status RemoveAllAt(int parent, const std::string& name, const std::string& full) {
  // A plain unlink removes files and symbolic links (the link, not its target) in one call, and
  // only a directory, failing with EISDIR or EPERM, is walked. ENOENT counts as already done.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return ErrnoError("unlinkat " + full, errno);

  // O_NOFOLLOW makes the open fail rather than descend when name is a symbolic link.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Ok();
    return ErrnoError("open " + full, errno);
  }
  // Read all names first: removing entries while iterating may skip some.
  std::vector<std::string> names;
  {
    // fdopendir takes over its descriptor and closedir closes it, so it is given a duplicate, and
    // dir stays open for the unlinkat calls on the children.
    int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return ErrnoError("open " + full, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int err = errno;
      ::close(dup);
      return ErrnoError("open " + full, err);
    }
    // readdir returns null both at the end and on error; clearing errno first lets the check after
    // the loop tell the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return ErrnoError("readdirent " + full, err);
  }
  Status first = Ok();
  for (const std::string& n : names) {
    Status st = RemoveAllAt(dir.get(), n, full + "/" + n);
    if (!st && first) first = st;
  }
  // If a child already failed, this rmdir error is not reported and the first child error is
  // returned instead.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    return ErrnoError("unlinkat " + full, errno);
  }
  return first;
}

std::string RandomSuffix() {
  uint64_t r = 0;
  // If getrandom does not fill all eight bytes, the suffix comes from the process id; the
  // exclusive open still refuses a name that exists.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint64_t>(::getpid()) ^ 0x9e3779b9;
  return std::to_string(r);
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& filename) {
  UniqueFd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + filename, errno);
  std::string out;
  struct stat st;
  // The fstat size is only a capacity hint; reading goes on until read returns 0, so a file with
  // size 0 in fstat is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return ErrnoError("read " + filename, errno);
    }
  }
}

Status WriteFile(int fd, std::string_view content) {
  while (!content.empty()) {
    // After a short write the written prefix is dropped and the rest is written; EINTR retries
    // without dropping anything.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return ErrnoError("write " + FdName(fd), err);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status RemoveFile(const std::string& filename) {
  if (::unlink(filename.c_str()) == 0) return Ok();
  int err = errno;
  // For a non-empty directory, unlink's error gives way to rmdir's ENOTEMPTY. For a file, unlink's
  // own error is kept, because rmdir then only says ENOTDIR.
  if (::rmdir(filename.c_str()) == 0) return Ok();
  // Report the rmdir error only when the path was a directory after all.
  if (errno != ENOTDIR) err = errno;
  return ErrnoError("remove " + filename, err);
}

Status RemoveDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  return RemoveAllAt(AT_FDCWD, dir, dir);
}

Status MakeDirAll(const std::string& dir, mode_t mode) {
  std::string path = CleanPath(dir);
  // Creates one level; an existing non-directory is reported as ENOTDIR.
  auto make = [mode](const std::string& p) -> Status {
    if (::mkdir(p.c_str(), mode) == 0) return Ok();
    int err = errno;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      err = ENOTDIR;
    }
    return ErrnoError("mkdir " + p, err);
  };
  if (IsDir(path)) return Ok();
  // The search starts at index 1 so a leading slash is not made as an empty name: "/a/b/c" makes
  // "/a", "/a/b", then "/a/b/c" below. The first level that fails stops the walk.
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    VORNIK_TRY(make(path.substr(0, i)));
  }
  return make(path);
}

Status MakeDir(const std::string& dir) { return MakeDirAll(dir, 0777); }

std::string Filename(std::string_view fullFilename) {
  std::string_view base = fullFilename;
  if (base.empty()) {
    base = ".";
  } else {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base != "/") {
      size_t slash = base.rfind('/');
      if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    }
  }
  size_t dot = base.rfind('.');
  // Cuts at the last dot, so "useradd.tar.gz" keeps "useradd.tar" and ".bashrc" becomes empty.
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  size_t slash = path.rfind('/');
  // "config.yaml" gives ".", "/x" gives "/" and "/a/b" gives "/a"; for the last, the temporary
  // file is "/a/.b.tmp-<suffix>".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + RandomSuffix();

  // O_EXCL with O_NOFOLLOW refuses any existing name, a symbolic link included, and 0600 keeps the
  // file private until fchmod.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return ErrnoError("open " + tmp, errno);
  auto fail = [&](const std::string& op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return ErrnoError(op + " " + tmp, err);
  };
  // fchmod, not the open mode: the umask must not change the result.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (Status st = WriteFile(fd.get(), content); !st) {
    fd.reset();
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // release hands the descriptor to close so that its error is reported and UniqueFd does not
  // close it again.
  if (::close(fd.release()) != 0) return fail("close", errno);
  // rename replaces the directory entry at path, so a symbolic link there is itself replaced, not
  // its target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp + " " + path, err);
  }
  // Make the rename itself durable.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place under path at this point; these errors only report that
  // the rename may not yet be durable.
  if (!dfd) return ErrnoError("open " + dir, errno);
  if (::fsync(dfd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return Ok();
}

}  // namespace vornik::util
