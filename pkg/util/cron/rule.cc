/*
 * Turns rule text into schedules. ParseRule strips an optional TZ= or CRON_TZ= zone prefix, hands
 * rules starting with '@' to ParseDescriptor, and otherwise splits the rest on whitespace into
 * exactly six fields. ParseField splits each field on commas and passes each item to ParseRange.
 * ParseRange splits the item on '/' and '-', resolves numbers and names through ParseIntOrName and
 * ParseInt, checks them against the field's Bounds and returns a 64-bit set. Bit n marks value n,
 * and bit 63 (kStar) marks a '*' or '?' item whose step stays 1; the first error ends parsing and
 * its text is returned as built here.
 */
#include "pkg/util/cron/rule.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "pkg/util/duration.h"

namespace vornik::util::cron {
namespace {

// Inclusive value range of one field. When names is given it must hold max - min + 1 entries,
// because ParseIntOrName reads exactly that many.
struct Bounds {
  int64_t min;
  int64_t max;
  const char* const* names;  // lower-case names of min, min+1, ...; or nullptr
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Every maximum is at most 59, so all values sit well below bit 63, which kStar occupies.
constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

std::string Str(int64_t v) { return std::to_string(v); }

// Sets bits min, min+step, ... up to max; for example (1, 10, 3) sets 1, 4, 7 and 10. A step of
// zero would never end the loop, which is why ParseRange rejects it before calling here.
uint64_t Bits(int64_t min, int64_t max, int64_t step) {
  uint64_t bits = 0;
  for (int64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// The set a bare '*' yields: every value of the field plus kStar.
uint64_t All(const Bounds& b) { return Bits(b.min, b.max, 1) | SpecSchedule::kStar; }

// A non-negative decimal integer, with an optional sign as strconv.Atoi takes it.
Result<int64_t> ParseInt(std::string_view expr) {
  std::string_view digits = expr;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Both error kinds quote the whole expression, sign included, in the wording of Go's
  // strconv.Atoi messages.
  const std::string quoted = "strconv.Atoi: parsing \"" + std::string(expr) + "\": ";
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return MakeError("failed to parse int from " + std::string(expr) + ": " + quoted +
                     "invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A negative magnitude may reach one past the int64 maximum, so INT64_MIN parses and is then
  // rejected as negative. Larger magnitudes, and those from_chars reports as overflowing, give
  // "value out of range".
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
    return MakeError("failed to parse int from " + std::string(expr) + ": " + quoted +
                     "value out of range");
  }
  // 0 - magnitude wraps around in uint64, so the cast yields the negative value, INT64_MIN
  // included.
  const int64_t num =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (num < 0) {
    return MakeError("negative number (" + Str(num) + ") not allowed: " + std::string(expr));
  }
  return num;
}

// Names match case-insensitively but only whole: "MAR" gives 3, while "march" falls through to
// ParseInt and fails. Index i of names stands for min + i, so "jan" is 1 and "sun" is 0.
Result<int64_t> ParseIntOrName(std::string_view expr, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower(expr);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int64_t i = 0; i <= b.max - b.min; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  return ParseInt(expr);
}

// Always returns at least one piece: an empty input gives one empty piece, and "a," gives "a" plus
// an empty piece. ParseRange relies on index 0 existing.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// One item: "*", "?", a value, or a range, each with an optional "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b) {
  const std::string e(expr);
  const auto range_and_step = Split(expr, '/');
  const auto low_and_high = Split(range_and_step[0], '-');
  // Records that no hyphen was written, so that "N/step" can be widened to the field's maximum
  // below.
  const bool single = low_and_high.size() == 1;
  int64_t start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = b.min;
    end = b.max;
    extra = SpecSchedule::kStar;
  } else {
    VORNIK_ASSIGN_OR_RETURN(start, ParseIntOrName(low_and_high[0], b));
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      VORNIK_ASSIGN_OR_RETURN(end, ParseIntOrName(low_and_high[1], b));
    } else {
      return MakeError("too many hyphens: " + e);
    }
  }
  if (range_and_step.size() == 2) {
    VORNIK_ASSIGN_OR_RETURN(step, ParseInt(range_and_step[1]));
    // "N/step" runs from N to the field's maximum.
    if (single) end = b.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return MakeError("too many slashes: " + e);
  }
  // The checks run in this order. In the day-of-month field "32/2" is first widened to 32..31, so
  // it fails as a start beyond the end rather than as a value above the maximum.
  if (start < b.min) {
    return MakeError("beginning of range (" + Str(start) + ") below minimum (" + Str(b.min) +
                     "): " + e);
  }
  if (end > b.max) {
    return MakeError("end of range (" + Str(end) + ") above maximum (" + Str(b.max) + "): " + e);
  }
  if (start > end) {
    return MakeError("beginning of range (" + Str(start) + ") beyond end of range (" + Str(end) +
                     "): " + e);
  }
  // Checked before Bits, whose loop would never end on a zero step; negative steps were already
  // rejected by ParseInt.
  if (step == 0) return MakeError("step of range should be a positive number: " + e);
  return Bits(start, end, step) | extra;
}

// A comma-separated list of items; empty items are ignored.
Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  // A field made only of commas yields an empty set, which matches no value, so the schedule never
  // fires.
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) continue;
    VORNIK_ASSIGN_OR_RETURN(uint64_t item_bits, ParseRange(item, b));
    bits |= item_bits;
  }
  return bits;
}

// ASCII space plus the control characters from tab to carriage return.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace and never yields empty pieces, so "0\t0  0" gives three fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Descriptors start from second 0, minute 0, hour 0 (a value of 1 is bit 0) on every day, and each
// case then narrows or widens one field. Matching is exact and case-sensitive, so "@Daily", or
// "@daily" with a trailing space, is unrecognized.
Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view d, const Location& loc) {
  auto spec = std::make_shared<SpecSchedule>();
  spec->location = loc;
  spec->second = 1;
  spec->minute = 1;
  spec->hour = 1;
  spec->dom = All(kDom);
  spec->month = All(kMonths);
  spec->dow = All(kDow);
  if (d == "@yearly" || d == "@annually") {
    // Bit 1 is day 1 and January. These sets carry no kStar, so the fields count as restricted.
    spec->dom = 1 << 1;
    spec->month = 1 << 1;
  } else if (d == "@monthly") {
    spec->dom = 1 << 1;
  } else if (d == "@weekly") {
    spec->dow = 1 << 0;
  } else if (d == "@daily" || d == "@midnight") {
  } else if (d == "@hourly") {
    spec->hour = All(kHours);
  } else if (constexpr std::string_view kEvery = "@every "; d.starts_with(kEvery)) {
    auto dur = ParseDuration(d.substr(kEvery.size()));
    if (!dur) {
      return MakeError("failed to parse duration " + std::string(d) + ": " + dur.error().message());
    }
    auto every = std::make_shared<EverySchedule>();
    // duration_cast truncates toward zero and the result is raised to one second at least: "2.9s"
    // gives 2s, while "500ms", "0" and "-5s" give 1s.
    every->delay =
        std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(*dur));
    return every;
  } else {
    return MakeError("unrecognized descriptor: " + std::string(d));
  }
  return spec;
}

}  // namespace

Result<std::shared_ptr<const Schedule>> ParseRule(std::string_view rule, const Location& loc) {
  if (rule.empty()) return MakeError("empty spec string");
  Location zone = loc;
  // The zone name is whatever lies between the first '=' and the first space. Without a space the
  // whole remainder is the name and nothing is left of the rule, which then fails as having 0
  // fields.
  if (rule.starts_with("TZ=") || rule.starts_with("CRON_TZ=")) {
    const size_t eq = rule.find('=');
    const size_t space = rule.find(' ');
    const std::string_view name = rule.substr(eq + 1, space == rule.npos ? space : space - eq - 1);
    auto loaded = Location::Load(name);
    if (!loaded) {
      return MakeError("provided bad location " + std::string(name) + ": " +
                       loaded.error().message());
    }
    zone = *loaded;
    // Trim drops any extra whitespace after the name. A rule without a prefix is not trimmed, so "
    // @daily" is read as one field.
    rule = space == rule.npos ? std::string_view() : Trim(rule.substr(space));
  }
  // Tested after the prefix is removed, so a zone prefix applies to descriptors too.
  if (rule.starts_with('@')) return ParseDescriptor(rule, zone);

  const auto fields = Fields(rule);
  // The field count is checked before any field is parsed.
  if (fields.size() != 6) {
    return MakeError("expected exactly 6 fields, found " +
                     Str(static_cast<int64_t>(fields.size())) + ": " + std::string(rule));
  }
  auto spec = std::make_shared<SpecSchedule>();
  spec->location = zone;
  // Fields are parsed left to right and the first failure is returned.
  VORNIK_ASSIGN_OR_RETURN(spec->second, ParseField(fields[0], kSeconds));
  VORNIK_ASSIGN_OR_RETURN(spec->minute, ParseField(fields[1], kMinutes));
  VORNIK_ASSIGN_OR_RETURN(spec->hour, ParseField(fields[2], kHours));
  VORNIK_ASSIGN_OR_RETURN(spec->dom, ParseField(fields[3], kDom));
  VORNIK_ASSIGN_OR_RETURN(spec->month, ParseField(fields[4], kMonths));
  VORNIK_ASSIGN_OR_RETURN(spec->dow, ParseField(fields[5], kDow));
  return spec;
}

}  // namespace vornik::util::cron
