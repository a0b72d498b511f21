// Next activation of six-field schedules.
//
// The search walks wall-clock (civil) time in the schedule's zone field by
// field, from the largest unit down, and only then maps the matching civil
// time onto an instant; that mapping is where daylight-saving gaps and
// overlaps are decided (see SpecSchedule in rule.h).

#include <algorithm>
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

namespace {

// The first instant >= after whose wall-clock time matches, scanning wall-clock
// times forward. A rhythm's matches in the second pass of an overlap lie
// behind the scan; Next() restarts the scan there.
std::optional<int64_t> Scan(const SpecSchedule& s, int64_t after, int64_t year_limit,
                            bool wall_clock) {
  // Start just after the wall-clock time shown a second before `after`: when
  // `after` is the end of a gap, the skipped times still get their firing.
  CivilTime c = std::min(s.location.ToCivil(after), NextSecond(s.location.ToCivil(after - 1)));
  while (c.year <= year_limit) {
    if (!Has(s.month, c.month)) {
      c = StartOfNextMonth(c);
    } else if (!s.DayMatches(c)) {
      c = NextDay(c);
    } else if (!Has(s.hour, c.hour)) {
      c = NextHour(c);
    } else if (!Has(s.minute, c.minute)) {
      c = NextMinute(c);
    } else if (!Has(s.second, c.second)) {
      c = NextSecond(c);
    } else {
      const CivilLookup at = s.location.FromCivil(c);
      switch (at.kind) {
        case CivilLookup::kUnique:
          if (at.first >= after) return at.first;
          break;
        case CivilLookup::kSkipped:
          if (wall_clock && at.first >= after) return at.first;
          break;
        case CivilLookup::kRepeated:
          if (at.first >= after) return at.first;
          if (!wall_clock && at.second >= after) return at.second;
          break;
      }
      c = NextSecond(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimePoint> SpecSchedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  // A field of only commas names no value, so no time matches; the scan
  // below would still walk five years second by second to learn that.
  for (uint64_t field : {second, minute, hour, month}) {
    if ((field & ~kStar) == 0) return std::nullopt;
  }
  int64_t after = std::chrono::floor<seconds>(t.time_since_epoch()).count() + 1;
  const int64_t year_limit = location.ToCivil(after).year + 5;
  const bool wall_clock = !(hour & kStar);
  for (;;) {
    const std::optional<int64_t> hit = Scan(*this, after, year_limit, wall_clock);
    if (!hit) return std::nullopt;
    if (wall_clock) return TimePoint(seconds(*hit));
    // A clock set back before `hit` repeats wall-clock times that the scan has
    // passed over; look again from there.
    std::optional<int64_t> back;
    for (auto tr = location.NextTransition(after - 1); tr && *tr <= *hit;
         tr = location.NextTransition(*tr)) {
      if (*tr > after && location.Lookup(*tr).utc_offset < location.Lookup(*tr - 1).utc_offset) {
        back = *tr;
        break;
      }
    }
    if (!back) return TimePoint(seconds(*hit));
    after = *back;
  }
}

std::optional<TimePoint> EverySchedule::Next(TimePoint t) const {
  return std::chrono::floor<std::chrono::seconds>(t) + delay;
}

}  // namespace vornik::util::cron
