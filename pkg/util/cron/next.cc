// Next activation of six-field schedules.
//
// The search walks wall-clock (civil) time in the schedule's zone field by
// field, from the largest unit down, and only then maps the matching civil
// time onto an instant; that mapping is where daylight-saving gaps and
// overlaps are decided (see SpecSchedule in rule.h).

#include <chrono>

#include "pkg/util/cron/rule.h"

namespace vornik::util::cron {
namespace {

bool Has(uint64_t bits, int64_t v) { return (bits >> v) & 1; }

CivilTime StartOfNextMonth(const CivilTime& c) {
  return c.month == 12 ? CivilTime{c.year + 1, 1, 1} : CivilTime{c.year, c.month + 1, 1};
}

// Moves to the start of the next unit after c, carrying into larger units.
CivilTime NextDay(const CivilTime& c) {
  CivilDate d = CivilFromDays(DaysFromCivil(c.year, c.month, c.day) + 1);
  return {d.year, d.month, d.day};
}
CivilTime NextHour(const CivilTime& c) {
  if (c.hour == 23) return NextDay(c);
  return {c.year, c.month, c.day, c.hour + 1};
}
CivilTime NextMinute(const CivilTime& c) {
  if (c.minute == 59) return NextHour(c);
  return {c.year, c.month, c.day, c.hour, c.minute + 1};
}
CivilTime NextSecond(const CivilTime& c) {
  if (c.second == 59) return NextMinute(c);
  return {c.year, c.month, c.day, c.hour, c.minute, c.second + 1};
}

}  // namespace

bool SpecSchedule::DayMatches(const CivilTime& c) const {
  const bool dom_match = Has(dom, c.day);
  const bool dow_match = Has(dow, Weekday(c));
  if ((dom & kStar) || (dow & kStar)) return dom_match && dow_match;
  return dom_match || dow_match;
}

std::optional<TimePoint> SpecSchedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  const int64_t after =
      std::chrono::floor<seconds>(t.time_since_epoch()).count() + 1;  // first candidate
  CivilTime c = location.ToCivil(after);
  const int64_t year_limit = c.year + 5;
  const bool wall_clock = !(hour & kStar);

  while (c.year <= year_limit) {
    if (!Has(month, c.month)) {
      c = StartOfNextMonth(c);
    } else if (!DayMatches(c)) {
      c = NextDay(c);
    } else if (!Has(hour, c.hour)) {
      c = NextHour(c);
    } else if (!Has(minute, c.minute)) {
      c = NextMinute(c);
    } else if (!Has(second, c.second)) {
      c = NextSecond(c);
    } else {
      const CivilLookup at = location.FromCivil(c);
      std::optional<int64_t> hit;
      switch (at.kind) {
        case CivilLookup::kUnique:
          if (at.first >= after) hit = at.first;
          break;
        case CivilLookup::kSkipped:
          if (wall_clock && at.first >= after) hit = at.first;
          break;
        case CivilLookup::kRepeated:
          if (at.first >= after) {
            hit = at.first;
          } else if (!wall_clock && at.second >= after) {
            hit = at.second;
          }
          break;
      }
      if (hit) return TimePoint(seconds(*hit));
      c = NextSecond(c);
    }
  }
  return std::nullopt;
}

std::optional<TimePoint> EverySchedule::Next(TimePoint t) const {
  return std::chrono::floor<std::chrono::seconds>(t) + delay;
}

}  // namespace vornik::util::cron
