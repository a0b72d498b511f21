// Error values shared by every module: operations return Result<T> and pass
// errors up unchanged; the commands and loops log them.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vornik::util {

// An error carries the exact text that the system prints or reports, and,
// where it came from the operating system, the errno value (0 otherwise).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> MakeError(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

// The error text for an errno value, as the C library words it in lower case
// ("no such file or directory").
std::string ErrnoText(int err);

// MakeError(prefix + ": " + ErrnoText(err), err), or ErrnoText(err) alone for an
// empty prefix.
std::unexpected<Error> ErrnoError(const std::string& prefix, int err);

inline Status Ok() { return {}; }

}  // namespace vornik::util

#define VORNIK_CONCAT_INNER_(a, b) a##b
#define VORNIK_CONCAT_(a, b) VORNIK_CONCAT_INNER_(a, b)

// Returns the error of a Status/Result expression from the enclosing function.
#define VORNIK_TRY(expr)                                                   \
  do {                                                                     \
    auto&& vornik_try_result_ = (expr);                                    \
    if (!vornik_try_result_) {                                             \
      return std::unexpected<::vornik::util::Error>(                       \
          std::move(vornik_try_result_).error());                          \
    }                                                                      \
  } while (false)

// VORNIK_ASSIGN_OR_RETURN(auto x, Foo()); binds the value or returns the error.
#define VORNIK_ASSIGN_OR_RETURN(lhs, expr) \
  VORNIK_ASSIGN_OR_RETURN_IMPL_(VORNIK_CONCAT_(vornik_aor_, __LINE__), lhs, expr)
#define VORNIK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                    \
  auto tmp = (expr);                                                                     \
  if (!tmp) return std::unexpected<::vornik::util::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
