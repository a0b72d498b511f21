// The zone-file reader and the POSIX TZ rule parser. The input is read both
// as a TZif file and as a TZ string; every zone that either accepts must be
// consistent with itself around its clock changes: offsets within the 26
// hours the civil-time search relies on, each change strictly later than the
// instant asked about and a real change of offset, every instant's wall-clock
// time found again by the reverse lookup, and cron activations in the zone
// strictly later than the time given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/cron/rule.h"
#include "pkg/util/cron/tz.h"

namespace {

namespace cron = vornik::util::cron;

constexpr int64_t kMaxOffset = 26 * 3600;
// Instants from a clock: about 35,000 years either side of 1970.
constexpr int64_t kSaneRange = int64_t{1} << 40;
constexpr int64_t kBases[] = {-(int64_t{1} << 31), 0,         946684800, 1704067200,
                              int64_t{1} << 31,    4102444800};
constexpr const char* kRules[] = {"0 30 2 * * *", "*/7 * * * * *", "0 0 * * * *", "0 0 0 29 2 *"};

std::string At(const cron::Location& loc, int64_t t) {
  return loc.name() + " at " + std::to_string(t);
}

void CheckInstant(const cron::Location& loc, int64_t t) {
  const int32_t off = loc.Lookup(t).utc_offset;
  FUZZ_CHECK(off > -kMaxOffset && off < kMaxOffset, At(loc, t));
  const cron::CivilTime c = loc.ToCivil(t);
  const cron::CivilLookup back = loc.FromCivil(c);
  FUZZ_CHECK(back.kind != cron::CivilLookup::kSkipped, At(loc, t));
  FUZZ_CHECK(loc.ToCivil(back.first) == c, At(loc, t));
  if (back.kind == cron::CivilLookup::kUnique) {
    FUZZ_CHECK(back.first == t, At(loc, t));
  } else {
    FUZZ_CHECK(back.first < back.second && back.first <= t && t <= back.second, At(loc, t));
    FUZZ_CHECK(loc.ToCivil(back.second) == c, At(loc, t));
  }
}

// Wall-clock times near a change: either shown at the instants found, or
// skipped, and then the gap ends at a change of offset.
void CheckCivilNear(const cron::Location& loc, int64_t t) {
  for (int64_t d : {-5400, -1800, -1, 0, 1, 1800, 5400}) {
    const cron::CivilTime c = cron::FromLocalSeconds(t + loc.Lookup(t - 1).utc_offset + d);
    const cron::CivilLookup at = loc.FromCivil(c);
    const std::string what = At(loc, t) + " civil " + std::to_string(d);
    if (at.kind == cron::CivilLookup::kSkipped) {
      FUZZ_CHECK(loc.Lookup(at.first).utc_offset != loc.Lookup(at.first - 1).utc_offset, what);
      FUZZ_CHECK(loc.ToCivil(at.first) > c, what);
    } else {
      FUZZ_CHECK(loc.ToCivil(at.first) == c && loc.ToCivil(at.second) == c, what);
    }
  }
}

void CheckZone(const cron::Location& loc) {
  for (int64_t base : kBases) {
    CheckInstant(loc, base);
    std::optional<int64_t> change = loc.NextTransition(base);
    for (int i = 0; i < 3 && change; ++i) {
      FUZZ_CHECK(*change > base, At(loc, base));
      if (*change > kSaneRange) break;
      FUZZ_CHECK(loc.Lookup(*change).utc_offset != loc.Lookup(*change - 1).utc_offset,
                 At(loc, *change));
      CheckInstant(loc, *change - 1);
      CheckInstant(loc, *change);
      CheckCivilNear(loc, *change);
      const std::optional<int64_t> next = loc.NextTransition(*change);
      FUZZ_CHECK(!next || *next > *change, At(loc, *change));
      base = *change;
      change = next;
    }
  }
  for (const char* rule : kRules) {
    auto s = cron::ParseRule(rule, loc);
    FUZZ_CHECK(s.has_value(), rule);
    for (int64_t base : kBases) {
      const cron::TimePoint t{std::chrono::seconds(base)};
      const auto r = (*s)->Next(t);
      FUZZ_CHECK(!r || *r > t, std::string(rule) + " " + At(loc, base));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto loc = cron::Location::FromTZif("tzif", input)) CheckZone(*loc);
  if (auto loc = cron::Location::FromPosixRule("posix", input)) CheckZone(*loc);
  return 0;
}
