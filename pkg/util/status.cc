#include "pkg/util/status.h"

#include <cctype>
#include <cstring>

namespace vornik::util {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> ErrnoError(const std::string& prefix, int err) {
  if (prefix.empty()) return MakeError(ErrnoText(err), err);
  return MakeError(prefix + ": " + ErrnoText(err), err);
}

}  // namespace vornik::util
