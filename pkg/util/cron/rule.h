// Cron rules and the schedules they describe.
//
// A rule is an optional zone prefix ("TZ=<zone> " or "CRON_TZ=<zone> ") and then
// either a descriptor (@yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly, "@every <duration>") or six fields: second, minute,
// hour, day of month, month, day of week.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/util/cron/tz.h"
#include "pkg/util/status.h"

namespace vornik::util::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t, on a whole second; nullopt when the
  // rule has none (searches stop five years after t). Thread-safe.
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
};

// Six fields as bit sets (bit n set: value n matches). kStar marks a field
// whose items include a bare "*" or "?" (or with step 1).
//
// Daylight-saving changes: a rule with a fixed hour field names wall-clock
// times, so a time that a spring-forward gap skips fires once at the end of
// the gap, and a time that a fall-back overlap repeats fires only the first
// time. A rule whose hour field is "*" describes a rhythm in real time: times
// inside a gap do not exist and are passed over, and a repeated time fires at
// each of its instants.
struct SpecSchedule final : Schedule {
  static constexpr uint64_t kStar = uint64_t{1} << 63;

  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  Location location;

  std::optional<TimePoint> Next(TimePoint t) const override;
  // Whether the calendar day matches: when both day fields are restricted,
  // either one matching suffices; otherwise both must.
  bool DayMatches(const CivilTime& c) const;
};

// "@every": a fixed interval from the given time, whole seconds only.
struct EverySchedule final : Schedule {
  std::chrono::seconds delay{1};

  std::optional<TimePoint> Next(TimePoint t) const override;
};

// Parses a rule. Rules without a zone prefix are read in `loc`. Errors carry
// the texts of the system's rule parser ("empty spec string", "expected
// exactly 6 fields, found 5: <rule>", ...).
Result<std::shared_ptr<const Schedule>> ParseRule(std::string_view rule, const Location& loc);

}  // namespace vornik::util::cron
