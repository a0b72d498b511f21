// Plugin archives and version order: unpacking a zip archive into a version
// directory, comparing version texts and finding a plugin's newest installed
// version. Nothing here keeps state or logs; every function may run on several
// threads at once (two Unzip calls into one directory are not coordinated).
// The MD5 of a downloaded archive is GetFileMD5 in pkg/util/crypto.h.
#pragma once

#include <string>

#include "pkg/util/status.h"

namespace vornik::util {

// Extracts every entry of `zipFile` below `destDir`, in archive order.
//
// An entry's target is destDir joined with its cleaned name. An absolute name,
// or a target that is neither destDir nor inside it, stops the extraction with
// "zip: illegal file path: <name>"; entries extracted before it stay.
// Directory entries (by their recorded mode or a trailing "/") are created
// with 0777 before umask, failures ignored. Any other entry (symbolic links
// included) becomes a regular file holding the entry's data: missing parents
// are created (0777 before umask), a new file gets the permission bits the
// archive records (rwx bits only, before umask), an existing file is truncated
// and keeps its own. Nothing is removed beforehand.
//
// Writes never leave destDir through links already present below it: a
// symbolic link in place of the target is replaced by the file, and a symbolic
// link in place of a parent directory stops the extraction with
// "zip: <name>: symbolic link in path: <link path>".
//
// Data is streamed in chunks and checked against the recorded size and CRC-32.
// Other error texts: "open <zipFile>: <errno text>",
// "zip: not a valid zip file: <zipFile>", "zip: damaged archive: <zipFile>",
// "read <zipFile>: <errno text>", "zip: unsupported compression method <n>:
// <name>", "zip: encrypted entry not supported: <name>",
// "zip: corrupt compressed data: <name>", "zip: unexpected end of data: <name>",
// "zip: checksum error: <name>", "open <path>: not a regular file" (a FIFO or
// device in the target's place), and "mkdir|open|write|close <path>: <errno
// text>" for the places written.
Status Unzip(const std::string& zipFile, const std::string& destDir);

// 1 when version1 is newer than version2, 0 when equal, -1 when older.
// A text is lower-cased, stripped of all leading "v" and split at "."; each
// part is an optional sign and decimal digits (anything else counts as 0,
// values beyond int64 as the nearest end). Parts compare from the left; when
// all shared parts are equal the text with more parts is newer.
// "v1.10" > "1.9", "V2" == "v2", "1.0" > "1", "1.a" == "1.0", "" < "0.1".
int CompareVersion(const std::string& version1, const std::string& version2);

// The name of the greatest (by CompareVersion) directory directly inside the
// plugin's own directory; symbolic links and other files are not versions.
// Among names that compare equal ("1.0", "v1.0") the byte-wise greatest wins,
// so the answer does not depend on directory order. Empty when the directory
// is missing, cannot be read or holds no directory.
std::string GetOneInstalledPluginLatestVersion(const std::string& plugin);

}  // namespace vornik::util
