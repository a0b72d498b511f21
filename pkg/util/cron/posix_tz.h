// POSIX TZ strings ("CET-1CEST,M3.5.0,M10.5.0/3"), as found at the end of
// TZif files, where they describe every instant after the last transition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornik::util::cron {

// One offset of a zone: seconds east of UTC, daylight-saving flag, abbreviation.
struct ZoneOffset {
  int32_t utc_offset = 0;
  bool is_dst = false;
  std::string abbr = "UTC";
};

struct PosixDate {
  enum Kind { kJulian1, kJulian0, kMonthWeekDay };
  Kind kind = kMonthWeekDay;
  int day = 0;              // Jn: 1-365 (Feb 29 never counted); n: 0-365
  int month = 0;            // Mm.w.d
  int week = 0;             // 1-5, 5 = last
  int weekday = 0;          // 0 = Sunday
  int32_t time = 2 * 3600;  // local seconds after midnight; -167h..167h
};

struct PosixTz {
  ZoneOffset std_offset;
  std::optional<ZoneOffset> dst;  // no daylight saving when absent
  PosixDate start;                // daylight saving starts (in standard time)
  PosixDate end;                  // and ends (in daylight-saving time)

  // The offset in force at Unix time t.
  const ZoneOffset& Lookup(int64_t t) const;
  // The first change of offset strictly after t, if the rule has any.
  std::optional<int64_t> NextTransition(int64_t t) const;
};

// Parses a TZ string; nullopt when malformed. An empty string is not a rule.
std::optional<PosixTz> ParsePosixTz(std::string_view text);

}  // namespace vornik::util::cron
