// Small file operations. Errors read like Go's: "<op> <path>: <errno text>",
// e.g. "open /x: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util {

// True when the path's status can be read (any kind of file; links followed).
bool Exists(const std::string& path);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& filename);

// Writes all of `content` at the file's position (retrying short writes).
Status WriteFile(int fd, std::string_view content);

// Removes one file or empty directory.
Status RemoveFile(const std::string& filename);

// Removes `dir` and everything under it without following symbolic links; a
// missing path is no error.
Status RemoveDir(const std::string& dir);

// Creates `dir` and its missing parents with mode 0777 before umask; an
// existing directory is no error.
Status MakeDir(const std::string& dir);
// MakeDir with the given mode (before umask) for every directory created.
Status MakeDirAll(const std::string& dir, mode_t mode);

// The last path element without its extension: "/a/b/useradd.sh" -> "useradd".
std::string Filename(std::string_view fullFilename);

// Replaces `path` so that readers see either the old or the new content, never
// a torn file: a temporary file beside it (exclusive create, no symlink
// followed) is written, fsync'd and renamed over the target, then the
// directory is fsync'd. On failure the old file is untouched and the temporary
// file removed. The result has exactly `mode`, whatever the umask.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vornik::util
