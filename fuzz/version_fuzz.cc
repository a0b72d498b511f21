// Version order. The input holds up to three version texts, one per line;
// CompareVersion must be a total preorder on them: reflexive, antisymmetric
// (cmp(a,b) == -cmp(b,a)), transitive, and blind to letter case and leading
// "v"s.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/util/archive/archive.h"

namespace {

using vornik::util::CompareVersion;

std::string Show(const std::string& a, const std::string& b) {
  return "\"" + a + "\" vs \"" + b + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> v;
  while (v.size() < 2) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    v.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  v.emplace_back(rest);

  for (const std::string& a : v) {
    FUZZ_CHECK(CompareVersion(a, a) == 0, Show(a, a));
    std::string upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    FUZZ_CHECK(CompareVersion(upper, a) == 0, Show(upper, a));
    FUZZ_CHECK(CompareVersion("v" + a, a) == 0, Show("v" + a, a));
    for (const std::string& b : v) {
      const int ab = CompareVersion(a, b);
      FUZZ_CHECK(ab >= -1 && ab <= 1, Show(a, b));
      FUZZ_CHECK(ab == -CompareVersion(b, a), Show(a, b));
      for (const std::string& c : v) {
        const int bc = CompareVersion(b, c);
        const int ac = CompareVersion(a, c);
        if (ab >= 0 && bc >= 0) FUZZ_CHECK(ac >= 0, Show(a, b) + " vs \"" + c + "\"");
        if (ab >= 0 && bc >= 0 && (ab > 0 || bc > 0)) {
          FUZZ_CHECK(ac > 0, Show(a, b) + " vs \"" + c + "\"");
        }
      }
    }
  }
  return 0;
}
