// The duration parser and formatter. An accepted text formats to a text that
// parses back to the same span; the configuration reading of a text with a
// unit is the parser's; and any span at all (from the input's first eight
// bytes) survives formatting and parsing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/duration.h"

namespace {

using std::chrono::nanoseconds;
using vornik::util::FormatDuration;
using vornik::util::ParseDuration;

void CheckFormatted(nanoseconds d) {
  const std::string text = FormatDuration(d);
  auto back = ParseDuration(text);
  FUZZ_CHECK(back.has_value(), text + ": " + back.error().message());
  FUZZ_CHECK(*back == d, text + " != " + std::to_string(d.count()) + "ns");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = ParseDuration(text);
  if (parsed) {
    CheckFormatted(*parsed);
    const bool has_unit = text.find_first_of("nsuhm") != std::string_view::npos ||
                          text.find("\xC2\xB5") != std::string_view::npos;
    if (has_unit) FUZZ_CHECK(vornik::util::DurationFromConfig(text) == *parsed, std::string(text));
  } else {
    FUZZ_CHECK(!parsed.error().message().empty());
  }
  (void)vornik::util::DurationFromConfig(text);

  if (size >= sizeof(int64_t)) {
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    CheckFormatted(nanoseconds(count));
  }
  return 0;
}
