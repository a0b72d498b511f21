// Test helpers: a per-test temporary directory and assertions on Result/Status
// that print the error text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/status.h"

namespace vornik::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const;
  // Writes content into path()/name (parents created) and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Whole content of a file; fails the test when it cannot be read.
std::string ReadFileOrDie(const std::string& path);

}  // namespace vornik::testing

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& vornik_assert_ok_ = (expr);                                    \
    ASSERT_TRUE(vornik_assert_ok_.has_value())                            \
        << #expr << " failed: " << vornik_assert_ok_.error().message();   \
  } while (false)

#define EXPECT_OK(expr)                                                   \
  do {                                                                    \
    auto&& vornik_expect_ok_ = (expr);                                    \
    EXPECT_TRUE(vornik_expect_ok_.has_value())                            \
        << #expr << " failed: " << vornik_expect_ok_.error().message();   \
  } while (false)
