/*
 * Table tests fix the exact behaviour of the duration functions: accepted and refused parse texts
 * with their nanosecond counts or exact error messages, formatted texts that must also parse back
 * to the same count, and the lenient configuration reading. The boundary cases sit at both ends of
 * the int64_t range, where the parser accepts the magnitude 2^63 only after a minus sign.
 */
#include "pkg/util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vornik::util {
namespace {

using std::chrono::nanoseconds;
// Unit sizes in nanoseconds, each built from the previous so the literals stay short; kH comes to
// 3.6e12.
constexpr std::int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// kMin's magnitude, 2^63, has no positive int64_t counterpart, so "9223372036854775808ns" must be
// refused while the same digits after a minus sign are accepted.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDurationTest, Accepted) {
  // For "0.3333333333333333333h" all nineteen fraction digits fit, scale is 1e19, and
  // 3333333333333333333 * (3.6e12 / 1e19) gives 1.2e12 ns, twenty minutes. In the next case the
  // digit that would push the fraction past (2^63 - 1) / 10 is dropped, which leaves 1e18 / 1e19
  // of an hour.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-1m", -kM},
      {"0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", kS + 4 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\xC2\xB5s", 12 * kUs},  // micro sign
      {"12\xCE\xBCs", 12 * kUs},  // Greek mu
      {"2us", 2 * kUs},
      {"13ms", 13 * kMs},
      {"300ms", 300 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"1.5h", kH + 30 * kM},
      {"1h30m", kH + 30 * kM},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      // A fraction of an hour stays exact to the nanosecond.
      {"0.3333333333333333333h", 20 * kM},
      // Fraction digits past what fits are ignored, not an overflow.
      {"0.100000000000000000000h", 6 * kM},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), want);
  }
}

TEST(ParseDurationTest, Refused) {
  // Unit names run up to the next digit or dot, so trailing text joins the unit ("s ", "h-")
  // instead of being skipped. "3000000h" fails because 3e6 exceeds 2^63 / 3.6e12 before any
  // multiplying.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x2s", R"(time: unknown unit "x" in duration "1.5x2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    // The parsed count is streamed only when a text meant to be refused parses, so error() is read
    // only from a real error.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(FormatDurationTest, Table) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {90, "90ns"},
      {1100, "1.1\xC2\xB5s"},
      {kUs, "1\xC2\xB5s"},
      {2200 * kUs, "2.2ms"},
      {500 * kMs, "500ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {3300 * kMs, "3.3s"},
      {kM, "1m0s"},
      {-(kM + 30 * kS), "-1m30s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5001 * kMs, "4m5.001s"},
      {5 * kH + 6 * kM + 7001 * kMs, "5h6m7.001s"},
      {8 * kM + 1, "8m0.000000001s"},
      {24 * kH, "24h0m0s"},
      {168 * kH, "168h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // kMin must format to a text that parses back to kMin, which works only because the parser
  // accepts the magnitude 2^63 after a minus sign.
  for (const auto& [ns, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), want);
    // Everything formatted parses back to the same span.
    auto back = ParseDuration(want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->count(), ns);
  }
}

TEST(DurationFromConfigTest, Table) {
  // Texts without any of n, s, u, h, m get "ns" appended. "1.5" becomes "1.5ns", whose half
  // nanosecond is truncated to leave 1. "1d" becomes "1dns" with an unknown unit. "", "abc" and "
  // 90" fail to parse, and the twenty-digit number overflows; every failure reads as zero.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"90s", 90 * kS},
      {"90", 90},
      {"-5", -5},
      {"1m0s", kM},
      {"168h0m0s", 168 * kH},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"1d", 0},
      {" 90", 0},
      {"1.5", 1},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DurationFromConfig(text).count(), want);
  }
}

}  // namespace
}  // namespace vornik::util
