// Time spans written as numbers with units ("1h30m", "500ms", "1.5h", "2us",
// "2µs"), the form used in configuration files, flags and "@every" cron rules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util {

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, μs, ms, s, m, h). "0" alone is zero. A bare number
// with any other value, an unknown unit or an overflow is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats like "168h0m0s", "1m0s", "1.5s", "500ms", "90ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The configuration reading of a value: a duration text, or a bare integer
// counting nanoseconds; anything else reads as zero.
std::chrono::nanoseconds DurationFromConfig(std::string_view text);

}  // namespace vornik::util
