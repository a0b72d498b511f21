// A private scratch directory for fuzz targets that work on files, removed
// when the process exits normally. Memory-backed /dev/shm is preferred where
// it is writable: targets rewrite and sync files for every input.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace vornik::fuzz {

inline std::string& ScratchDirSlot() {
  static std::string* dir = new std::string;
  return *dir;
}

// Creates the directory on the first call; the same path afterwards.
inline const std::string& ScratchDir(const char* tag) {
  std::string& dir = ScratchDirSlot();
  if (!dir.empty()) return dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
  path += "/vornik-";
  path += tag;
  path += "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir = path;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(ScratchDirSlot(), ec);
  });
  return dir;
}

// Creates or replaces the file `path` with `data`; aborts when it cannot.
inline void WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace vornik::fuzz
