#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/util/archive/archive.h"
#include "pkg/util/fd.h"
#include "pkg/util/file.h"
#include "pkg/util/path.h"

namespace vornik::util {
namespace {

constexpr size_t kChunk = 64 * 1024;

// minizip reads the archive through these callbacks rather than its own
// fopen: the descriptor is ours (O_CLOEXEC) and read errors keep their errno.
struct ArchiveStream {
  int fd = -1;
  uint64_t offset = 0;
  int err = 0;  // errno of the last failed read or seek
};

voidpf OpenStream(voidpf opaque, const void*, int mode) {
  return (mode & ZLIB_FILEFUNC_MODE_READ) != 0 ? opaque : nullptr;
}

uLong ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ArchiveStream*>(stream);
  uLong done = 0;
  while (done < size) {
    ssize_t n =
        ::pread(s->fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(s->offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->err = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<uLong>(n);
    s->offset += static_cast<uint64_t>(n);
  }
  return done;
}

uLong WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellStream(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->offset; }

long SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ArchiveStream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->offset;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st;
      if (::fstat(s->fd, &st) != 0) {
        s->err = errno;
        return -1;
      }
      base = static_cast<uint64_t>(st.st_size);
      break;
    }
    default:
      return -1;
  }
  s->offset = base + offset;
  return 0;
}

int CloseStream(voidpf, voidpf) { return 0; }

int ErrorStream(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->err; }

struct UnzCloser {
  void operator()(void* zf) const { unzClose(zf); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// Is the entry a directory, and which permission bits does a new file get.
// The recorded mode is read the way the creating host wrote it: Unix-like
// hosts keep st_mode in the high half of the external attributes, DOS-like
// ones keep the FAT attribute byte; other hosts record none.
struct EntryKind {
  bool dir = false;
  mode_t perm = 0;
};

EntryKind Classify(const unz_file_info64& info, std::string_view name) {
  constexpr unsigned kFat = 0, kUnix = 3, kNtfs = 11, kVfat = 14, kMacOsX = 19;
  constexpr uLong kDosReadOnly = 0x01, kDosDir = 0x10;
  EntryKind kind;
  switch ((info.version >> 8) & 0xff) {
    case kUnix:
    case kMacOsX: {
      auto mode = static_cast<mode_t>(info.external_fa >> 16);
      kind.dir = S_ISDIR(mode);
      kind.perm = mode & 0777;  // never set-id or sticky bits from an archive
      break;
    }
    case kFat:
    case kNtfs:
    case kVfat:
      kind.dir = (info.external_fa & kDosDir) != 0;
      kind.perm = (info.external_fa & kDosReadOnly) != 0 ? 0444 : 0666;
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') kind.dir = true;
  return kind;
}

// Opens directory `rel` (clean and relative; "" is the root itself) below
// `root`, creating missing levels with 0777 before umask. No symbolic link
// below the root is followed. `rootPath` and `name` only word the errors.
Result<UniqueFd> OpenDirBelow(int root, const std::string& rootPath, std::string_view rel,
                              const std::string& name) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return ErrnoError("open " + rootPath, errno);
  std::string path = rootPath;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    path = JoinPath({path, part});
    if (::mkdirat(cur.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir " + path, errno);
    }
    UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      struct stat st;
      if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return MakeError("zip: " + name + ": symbolic link in path: " + path);
      }
      return ErrnoError("mkdir " + path, err);
    }
    cur = std::move(next);
  }
  return cur;
}

// Creates or truncates `base` in `dir` for writing. A symbolic link in its
// place is replaced rather than followed; anything but a regular file (a FIFO
// would block the open) is refused.
Result<UniqueFd> OpenTarget(int dir, const std::string& base, const std::string& path,
                            mode_t perm) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd out(::openat(dir, base.c_str(), kFlags, perm));
  if (!out && errno == ELOOP) {
    if (::unlinkat(dir, base.c_str(), 0) != 0) return ErrnoError("open " + path, errno);
    out.reset(::openat(dir, base.c_str(), kFlags | O_EXCL, perm));
  }
  if (!out) return ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return ErrnoError("open " + path, errno);
  if (!S_ISREG(st.st_mode)) return MakeError("open " + path + ": not a regular file");
  int flags = ::fcntl(out.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrnoError("open " + path, errno);
  }
  return out;
}

class Extractor {
 public:
  Extractor(const std::string& zipFile, const std::string& destDir, void* zf,
            const ArchiveStream& stream)
      : zipFile_(zipFile), dest_(CleanPath(destDir)), zf_(zf), stream_(stream) {}

  Status Entry() {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zf_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return Damaged();
    }
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zf_, &info, name.data(), static_cast<uLong>(name.size() + 1),
                                nullptr, 0, nullptr, 0) != UNZ_OK) {
      return Damaged();
    }
    VORNIK_ASSIGN_OR_RETURN(std::string rel, Relative(name));
    EntryKind kind = Classify(info, name);
    if (kind.dir) {
      // A directory that cannot be made shows up as an error of the first
      // file that needs it.
      if (Root()) (void)OpenDirBelow(root_.get(), dest_, rel, name);
      return Ok();
    }
    return File(info, name, rel, kind.perm);
  }

 private:
  std::unexpected<Error> Damaged() const { return MakeError("zip: damaged archive: " + zipFile_); }

  // The target below dest_ as a clean relative path ("" for dest_ itself),
  // or the error for a name that escapes it.
  Result<std::string> Relative(const std::string& name) const {
    std::string target = JoinPath({dest_, name});
    bool inside = false;
    std::string rel;
    if (target == dest_) {
      inside = true;
    } else if (dest_ == ".") {
      inside = !target.starts_with('/') && target != ".." && !target.starts_with("../");
      rel = target;
    } else {
      std::string prefix = dest_ == "/" ? "/" : dest_ + "/";
      inside = target.starts_with(prefix);
      if (inside) rel = target.substr(prefix.size());
    }
    if (name.starts_with('/') || !inside || name.find('\0') != std::string::npos) {
      return MakeError("zip: illegal file path: " + name);
    }
    return rel;
  }

  // Makes sure dest_ exists and is open.
  Status Root() {
    if (root_) return Ok();
    VORNIK_TRY(MakeDirAll(dest_, 0777));
    root_.reset(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return ErrnoError("open " + dest_, errno);
    return Ok();
  }

  Status File(const unz_file_info64& info, const std::string& name, const std::string& rel,
              mode_t perm) {
    std::string target = JoinPath({dest_, rel});
    if (rel.empty()) return ErrnoError("open " + target, EISDIR);
    size_t slash = rel.rfind('/');
    std::string_view parentRel =
        slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    std::string base = rel.substr(slash == std::string::npos ? 0 : slash + 1);

    VORNIK_TRY(Root());
    VORNIK_ASSIGN_OR_RETURN(UniqueFd parent, OpenDirBelow(root_.get(), dest_, parentRel, name));
    VORNIK_TRY(OpenData(info, name));
    VORNIK_ASSIGN_OR_RETURN(UniqueFd out, OpenTarget(parent.get(), base, target, perm));

    Status copied = Copy(out.get(), info, name);
    int crc = unzCloseCurrentFile(zf_);
    if (copied && crc == UNZ_CRCERROR) copied = MakeError("zip: checksum error: " + name);
    if (::close(out.release()) != 0 && copied) copied = ErrnoError("close " + target, errno);
    return copied;
  }

  Status OpenData(const unz_file_info64& info, const std::string& name) {
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
      return MakeError("zip: unsupported compression method " +
                       std::to_string(info.compression_method) + ": " + name);
    }
    if ((info.flag & 1) != 0) return MakeError("zip: encrypted entry not supported: " + name);
    if (unzOpenCurrentFile(zf_) != UNZ_OK) return ReadError(name);
    return Ok();
  }

  // Streams the open entry into `out` and checks the recorded size; the CRC
  // is checked when the entry is closed.
  Status Copy(int out, const unz_file_info64& info, const std::string& name) {
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    for (;;) {
      int n = unzReadCurrentFile(zf_, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) return ReadError(name);
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      VORNIK_TRY(WriteFile(out, std::string_view(buf.data(), static_cast<size_t>(n))));
    }
    if (total != info.uncompressed_size) return MakeError("zip: unexpected end of data: " + name);
    return Ok();
  }

  std::unexpected<Error> ReadError(const std::string& name) const {
    if (stream_.err != 0) return ErrnoError("read " + zipFile_, stream_.err);
    return MakeError("zip: corrupt compressed data: " + name);
  }

  const std::string& zipFile_;
  const std::string dest_;
  void* zf_;
  const ArchiveStream& stream_;
  UniqueFd root_;  // dest_, opened once it exists
};

}  // namespace

Status Unzip(const std::string& zipFile, const std::string& destDir) {
  UniqueFd fd(::open(zipFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + zipFile, errno);
  ArchiveStream stream{.fd = fd.get()};
  zlib_filefunc64_def io{.zopen64_file = OpenStream,
                         .zread_file = ReadStream,
                         .zwrite_file = WriteStream,
                         .ztell64_file = TellStream,
                         .zseek64_file = SeekStream,
                         .zclose_file = CloseStream,
                         .zerror_file = ErrorStream,
                         .opaque = &stream};
  UnzHandle zf(unzOpen2_64(zipFile.c_str(), &io));
  if (!zf) {
    if (stream.err != 0) return ErrnoError("read " + zipFile, stream.err);
    return MakeError("zip: not a valid zip file: " + zipFile);
  }

  Extractor extractor(zipFile, destDir, zf.get(), stream);
  for (int rc = unzGoToFirstFile(zf.get()); rc != UNZ_END_OF_LIST_OF_FILE;
       rc = unzGoToNextFile(zf.get())) {
    if (rc != UNZ_OK) return MakeError("zip: damaged archive: " + zipFile);
    VORNIK_TRY(extractor.Entry());
  }
  return Ok();
}

}  // namespace vornik::util
