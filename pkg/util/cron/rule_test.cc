/*
 * Tests rule parsing and the search for the next activation. ParseRuleTest checks the bit sets
 * each field yields, the zone each rule ends up in, the delays of "@every" and the exact error
 * texts. ScheduleTest checks Next against worked instants across month ends, leap years, day-field
 * rules and daylight-saving changes in several zones, then sweeps many rules and instants for
 * ordering properties. The helpers build expected bit sets, turn RFC 3339 text into time points
 * and render results in the rule's zone, so that mismatches read as local times.
 */
#include "pkg/util/cron/rule.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util::cron {
namespace {

using std::chrono::seconds;

constexpr uint64_t kStar = SpecSchedule::kStar;

// The set of the listed values, the way a comma list builds it; kStar must be or-ed in separately
// where expected.
uint64_t Bits(std::initializer_list<int> values) {
  uint64_t b = 0;
  for (int v : values) b |= uint64_t{1} << v;
  return b;
}
// Values lo to hi inclusive, without kStar.
uint64_t Range(int lo, int hi) {
  uint64_t b = 0;
  for (int v = lo; v <= hi; ++v) b |= uint64_t{1} << v;
  return b;
}

// A zone that fails to load records a test failure and falls back to UTC, so later expectations
// still run and fail visibly instead of crashing.
Location Zone(const std::string& name) {
  auto loc = Location::Load(name);
  EXPECT_TRUE(loc) << name;
  return loc ? *loc : Location::UTC();
}

// "2024-03-10T01:59:59-05:00" or "...Z" to a time point.
TimePoint At(const std::string& rfc3339) {
  long long y;
  int mo, d, h, mi, s, oh = 0, om = 0, n = 0;
  char sign = 'Z';
  // %n stores how many characters the date and time took, so the offset is read from that
  // position; %n is not counted in the return value, hence 6. Fractional seconds are not accepted.
  if (sscanf(rfc3339.c_str(), "%lld-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
    ADD_FAILURE() << "bad time " << rfc3339;
    return {};
  }
  // Anything but 'Z' is read as a sign followed by hh:mm; 'Z' leaves the offset at zero.
  if (rfc3339[n] != 'Z') sscanf(rfc3339.c_str() + n, "%c%d:%d", &sign, &oh, &om);
  int64_t off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  // ToLocalSeconds counts the wall-clock fields as if they were UTC, and subtracting the offset
  // gives Unix time. For "2024-03-10T01:59:59-05:00", off = -18000, so the result is 06:59:59 UTC.
  return TimePoint(seconds(ToLocalSeconds({y, mo, d, h, mi, s}) - off));
}

// Results are compared as text in the rule's zone, to the whole second, so a failure prints both
// instants as local times with offsets; "none" stands for no activation.
std::string Show(std::optional<TimePoint> t, const Location& loc) {
  if (!t) return "none";
  return FormatRFC3339(std::chrono::floor<seconds>(t->time_since_epoch()).count(), loc);
}

// The reference form of dynamic_cast throws std::bad_cast for an EverySchedule, so only six-field
// rules and calendar descriptors may go through here.
const SpecSchedule& Spec(const std::shared_ptr<const Schedule>& s) {
  return dynamic_cast<const SpecSchedule&>(*s);
}

TEST(ParseRuleTest, Fields) {
  struct Case {
    const char* rule;
    int field;  // 0 second ... 5 day of week
    uint64_t bits;
  };
  const Case cases[] = {
      {"0 */5 * * * *", 0, Bits({0})},
      {"0 */5 * * * *", 1, Bits({0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55})},
      {"0 */5 * * * *", 2, Range(0, 23) | kStar},
      {"* * * * * *", 3, Range(1, 31) | kStar},
      {"? ? ? ? ? ?", 5, Range(0, 6) | kStar},
      {"*/1 * * * * *", 0, Range(0, 59) | kStar},
      {"1,3,5 * * * * *", 0, Bits({1, 3, 5})},
      {"1,,5, * * * * *", 0, Bits({1, 5})},
      {"10-13 * * * * *", 0, Bits({10, 11, 12, 13})},
      {"1-10/3 * * * * *", 0, Bits({1, 4, 7, 10})},
      {"50/3 * * * * *", 0, Bits({50, 53, 56, 59})},
      {"* * 22/1 * * *", 2, Bits({22, 23})},
      {"* * * * jan,MAR-may *", 4, Bits({1, 3, 4, 5})},
      {"* * * * Dec *", 4, Bits({12})},
      {"* * * * * SUN-tue", 5, Bits({0, 1, 2})},
      {"* * * * * fri/1", 5, Bits({5, 6})},
      {"* * * * * 0,6", 5, Bits({0, 6})},
      {"* * * 1,* * *", 3, Range(1, 31) | kStar},
      {"* * * 1,*/10 * *", 3, Bits({1, 11, 21, 31})},
      {"* * * */10 * *", 3, Bits({1, 11, 21, 31})},
      {"+5 * * * * *", 0, Bits({5})},
      {"0\t0  0 1 1\n*", 0, Bits({0})},
      {"@yearly", 4, Bits({1})},
      {"@annually", 3, Bits({1})},
      {"@monthly", 3, Bits({1})},
      {"@monthly", 4, Range(1, 12) | kStar},
      {"@weekly", 5, Bits({0})},
      {"@weekly", 3, Range(1, 31) | kStar},
      {"@daily", 2, Bits({0})},
      {"@midnight", 1, Bits({0})},
      {"@hourly", 2, Range(0, 23) | kStar},
      {"@hourly", 1, Bits({0})},
      {"TZ=UTC @hourly", 0, Bits({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto s = ParseRule(c.rule, Location::UTC());
    ASSERT_OK(s);
    const SpecSchedule& spec = Spec(*s);
    // Ordered as the comment on Case::field states, so c.field indexes it directly.
    const uint64_t fields[] = {spec.second, spec.minute, spec.hour, spec.dom, spec.month, spec.dow};
    EXPECT_EQ(fields[c.field], c.bits);
  }
}

TEST(ParseRuleTest, Zones) {
  // Passed as the default zone to every case, so a rule without a prefix must keep it and a prefix
  // must replace it, even with extra spaces after the name.
  const Location berlin = Zone("Europe/Berlin");
  struct Case {
    const char* rule;
    const char* zone;
  };
  const Case cases[] = {
      {"0 0 9 * * *", "Europe/Berlin"},  // the default
      {"TZ=Asia/Tokyo 0 0 9 * * *", "Asia/Tokyo"},
      {"CRON_TZ=America/New_York   0 0 9 * * *", "America/New_York"},
      {"CRON_TZ=UTC @daily", "UTC"},
      {"TZ= 0 0 9 * * *", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto s = ParseRule(c.rule, berlin);
    ASSERT_OK(s);
    EXPECT_EQ(Spec(*s).location.name(), c.zone);
  }
}

TEST(ParseRuleTest, Every) {
  struct Case {
    const char* rule;
    seconds delay;
  };
  // Delays truncate to whole seconds and never fall below one. The zone prefix in the last case
  // must not change the delay.
  const Case cases[] = {
      {"@every 90s", seconds(90)},
      {"@every 1h30m", seconds(5400)},
      {"@every 500ms", seconds(1)},
      {"@every 2.9s", seconds(2)},
      {"@every -5s", seconds(1)},
      {"@every 0", seconds(1)},
      {"TZ=Asia/Tokyo @every 1m", seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto s = ParseRule(c.rule, Location::UTC());
    ASSERT_OK(s);
    // A pointer dynamic_cast yields nullptr for a SpecSchedule, which ASSERT_NE catches before the
    // delay is read.
    auto every = dynamic_cast<const EverySchedule*>(s->get());
    ASSERT_NE(every, nullptr);
    EXPECT_EQ(every->delay, c.delay);
    // Counted from the given time, cut to whole seconds.
    EXPECT_EQ((*s)->Next(At("2024-01-01T00:00:00Z") + std::chrono::milliseconds(700)),
              At("2024-01-01T00:00:00Z") + c.delay);
  }
}

TEST(ParseRuleTest, Errors) {
  // The duration parser's own message is fetched at run time, so the expected text follows
  // whatever it reports for "5x". If it ever accepts "5x", the marker "(accepted)" makes that case
  // fail.
  const std::string bad_duration = [] {
    auto d = ParseDuration("5x");
    return d ? std::string("(accepted)") : d.error().message();
  }();
  struct Case {
    std::string rule;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"0 */5 * * *", "expected exactly 6 fields, found 5: 0 */5 * * *"},
      {"0 0 0 1 1 * 2024", "expected exactly 6 fields, found 7: 0 0 0 1 1 * 2024"},
      {" @daily", "expected exactly 6 fields, found 1:  @daily"},
      {"TZ=UTC", "expected exactly 6 fields, found 0: "},
      {"TZ=Mars/Base 0 * * * * *", "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"CRON_TZ=../../etc/passwd 0 * * * * *",
       "provided bad location ../../etc/passwd: time: invalid location name"},
      {"TZ=/etc/localtime 0 * * * * *",
       "provided bad location /etc/localtime: time: invalid location name"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@daily ", "unrecognized descriptor: @daily "},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5x", "failed to parse duration @every 5x: " + bad_duration},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* * 0-24 * * *", "end of range (24) above maximum (23): 0-24"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * * 30-32/2 * *", "end of range (32) above maximum (31): 30-32/2"},
      {"* * * 32/2 * *", "beginning of range (32) beyond end of range (31): 32/2"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"* * * * dec-jan *", "beginning of range (12) beyond end of range (1): dec-jan"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"x * * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"-5 * * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"1,2,a * * * * *",
       "failed to parse int from a: strconv.Atoi: parsing \"a\": invalid syntax"},
      {"* * * * january *",
       "failed to parse int from january: strconv.Atoi: parsing \"january\": invalid syntax"},
      {"*/ * * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999 * * * * *",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"* * * * * */-1", "negative number (-1) not allowed: -1"},
      // The first bad field is reported.
      {"x y * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto s = ParseRule(c.rule, Location::UTC());
    // Stops at the first rule that parses, before error() is read.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// Worked example for zone prefixes: 2024-09-04 08:00Z is 17:00 in Tokyo, so the next 09:00 there
// is 2024-09-05 00:00Z whatever the default zone. In Kolkata (+05:30), 09:00 is 03:30Z.
TEST(ScheduleTest, Next) {
  struct Case {
    const char* zone;  // the default zone of the rule
    const char* rule;
    const char* from;
    const char* next;  // "none": no activation within five years
  };
  // 'from' and 'next' carry their own offsets, so they name instants in any zone. Each result is
  // the first activation strictly after 'from': at exactly 10:05:00, five-minute steps give
  // 10:10:00. From 2096-03-01 a 29 February rule has no match until 2104, past the five-year
  // limit, hence "none".
  const Case cases[] = {
      {"UTC", "0 */5 * * * *", "2024-05-01T10:02:30Z", "2024-05-01T10:05:00Z"},
      {"UTC", "0 */5 * * * *", "2024-05-01T10:05:00Z", "2024-05-01T10:10:00Z"},
      {"UTC", "* * * * * *", "2024-05-01T10:02:30Z", "2024-05-01T10:02:31Z"},
      {"UTC", "0 0 0 1 1 *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      // Month ends.
      {"UTC", "0 0 0 31 * *", "2024-04-15T00:00:00Z", "2024-05-31T00:00:00Z"},
      {"UTC", "0 0 12 31 * *", "2024-05-31T12:00:00Z", "2024-07-31T12:00:00Z"},
      {"UTC", "59 59 23 30 * *", "2024-01-30T23:59:59Z", "2024-03-30T23:59:59Z"},
      // Leap years; 2100 is not one.
      {"UTC", "0 0 0 29 2 *", "2023-03-01T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"UTC", "0 0 0 29 2 *", "2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"UTC", "0 0 0 29 2 *", "2096-03-01T00:00:00Z", "none"},
      {"UTC", "0 0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
      {"UTC", "0 0 0 31 4,6 *", "2024-01-01T00:00:00Z", "none"},
      {"UTC", "0 0 0 , * *", "2024-01-01T00:00:00Z", "none"},
      // A field of only commas names no value at all.
      {"UTC", ", * * * * *", "2024-01-01T00:00:00Z", "none"},
      {"UTC", "0 ,, * * * *", "2024-01-01T00:00:00Z", "none"},
      {"UTC", "0 0 , * * *", "2024-01-01T00:00:00Z", "none"},
      {"UTC", "0 0 0 1 , *", "2024-01-01T00:00:00Z", "none"},
      // Day rules: restricted dom and dow match either; a star leaves the other alone.
      {"UTC", "0 0 0 13 * fri", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"UTC", "0 0 0 13 * fri", "2024-09-07T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"UTC", "0 0 0 * * mon", "2024-09-01T00:00:00Z", "2024-09-02T00:00:00Z"},
      {"UTC", "0 0 0 ? * mon", "2024-09-01T00:00:00Z", "2024-09-02T00:00:00Z"},
      {"UTC", "0 0 0 */1 * mon", "2024-09-01T00:00:00Z", "2024-09-02T00:00:00Z"},
      {"UTC", "0 0 0 */2 * mon", "2024-09-01T00:00:00Z", "2024-09-02T00:00:00Z"},
      {"UTC", "0 0 0 */2 * mon", "2024-09-02T00:00:00Z", "2024-09-03T00:00:00Z"},
      {"UTC", "0 0 0 1 * */1", "2024-09-01T00:00:00Z", "2024-10-01T00:00:00Z"},
      // Descriptors.
      {"UTC", "@weekly", "2024-09-04T08:00:00Z", "2024-09-08T00:00:00Z"},
      {"UTC", "@yearly", "2024-09-04T08:00:00Z", "2025-01-01T00:00:00Z"},
      {"UTC", "@monthly", "2024-12-04T08:00:00Z", "2025-01-01T00:00:00Z"},
      {"UTC", "@hourly", "2024-12-31T23:00:00Z", "2025-01-01T00:00:00Z"},
      {"America/New_York", "@daily", "2024-09-04T08:00:00-04:00", "2024-09-05T00:00:00-04:00"},
      // Rules that name their zone, whatever the default.
      {"America/New_York", "CRON_TZ=Asia/Tokyo 0 0 9 * * *", "2024-09-04T08:00:00Z",
       "2024-09-05T00:00:00Z"},
      {"UTC", "TZ=Asia/Kolkata 0 0 9 * * *", "2024-09-04T08:00:00Z", "2024-09-05T03:30:00Z"},
      // Spring forward (New York, 2024-03-10 02:00 -> 03:00): a fixed time in the
      // gap fires once where the gap ends, then on its normal days.
      {"America/New_York", "0 30 2 * * *", "2024-03-10T01:00:00-05:00",
       "2024-03-10T03:00:00-04:00"},
      {"America/New_York", "0 30 2 * * *", "2024-03-10T03:00:00-04:00",
       "2024-03-11T02:30:00-04:00"},
      {"America/New_York", "0 */20 2 * * *", "2024-03-10T01:00:00-05:00",
       "2024-03-10T03:00:00-04:00"},
      {"America/New_York", "0 */20 2 * * *", "2024-03-10T03:00:00-04:00",
       "2024-03-11T02:00:00-04:00"},
      {"America/New_York", "0 0 3 * * *", "2024-03-10T01:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      // ... while a rhythm with "*" hours passes over the missing hour.
      {"America/New_York", "0 30 * * * *", "2024-03-10T01:30:00-05:00",
       "2024-03-10T03:30:00-04:00"},
      // Fall back (2024-11-03 02:00 -> 01:00): a fixed time in the overlap fires
      // the first time only; a rhythm fires at both instants.
      {"America/New_York", "0 30 1 * * *", "2024-11-03T00:00:00-04:00",
       "2024-11-03T01:30:00-04:00"},
      {"America/New_York", "0 30 1 * * *", "2024-11-03T01:30:00-04:00",
       "2024-11-04T01:30:00-05:00"},
      {"America/New_York", "0 30 1 * * *", "2024-11-03T01:10:00-05:00",
       "2024-11-04T01:30:00-05:00"},
      {"America/New_York", "0 30 * * * *", "2024-11-03T01:30:00-04:00",
       "2024-11-03T01:30:00-05:00"},
      {"America/New_York", "0 0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00"},
      // Past the file's last transition (2037) only the zone's rule knows.
      {"America/New_York", "0 30 2 * * *", "2050-03-13T00:00:00-05:00",
       "2050-03-13T03:00:00-04:00"},
      {"America/New_York", "0 30 1 * * *", "2050-11-06T01:30:00-04:00",
       "2050-11-07T01:30:00-05:00"},
      // Berlin, 2024-03-31 02:00 -> 03:00 and 2024-10-27 03:00 -> 02:00.
      {"Europe/Berlin", "0 0 2 * * *", "2024-03-30T03:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"Europe/Berlin", "0 15 2 * * *", "2024-10-27T02:15:00+02:00", "2024-10-28T02:15:00+01:00"},
      // Lord Howe moves by 30 minutes: 2024-04-07 02:00 -> 01:30, 2024-10-06 02:00 -> 02:30.
      {"Australia/Lord_Howe", "0 45 1 * * *", "2024-04-07T01:45:00+11:00",
       "2024-04-08T01:45:00+10:30"},
      {"Australia/Lord_Howe", "0 15 2 * * *", "2024-10-05T12:00:00+10:30",
       "2024-10-06T02:30:00+11:00"},
      {"Australia/Lord_Howe", "0 45 2 * * *", "2024-10-05T12:00:00+10:30",
       "2024-10-06T02:45:00+11:00"},
      // Santiago skips midnight: 2024-09-08 00:00 -> 01:00.
      {"America/Santiago", "@daily", "2024-09-07T12:00:00-04:00", "2024-09-08T01:00:00-03:00"},
      {"America/Santiago", "@daily", "2024-09-08T01:00:00-03:00", "2024-09-09T00:00:00-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.rule + " after " + c.from);
    const Location zone = Zone(c.zone);
    // Parsing in the case's zone makes it the default for rules without a prefix.
    auto s = ParseRule(c.rule, zone);
    ASSERT_OK(s);
    const std::optional<TimePoint> next = (*s)->Next(At(c.from));
    // Both sides go through Show in the same zone, so equal text means the same whole second.
    EXPECT_EQ(Show(next, zone), std::string(c.next) == "none" ? "none" : Show(At(c.next), zone));
  }
}

TEST(ScheduleTest, FractionalSecondsRoundUp) {
  auto s = ParseRule("* * * * * *", Location::UTC());
  ASSERT_OK(s);
  const TimePoint t = At("2024-05-01T10:00:00Z");
  // Next rounds up to the first whole second strictly after t: any fraction past 10:00:00 gives
  // 10:00:01, while one nanosecond before 10:00:00 gives 10:00:00 itself.
  EXPECT_EQ((*s)->Next(t + std::chrono::nanoseconds(1)), t + seconds(1));
  EXPECT_EQ((*s)->Next(t + std::chrono::milliseconds(999)), t + seconds(1));
  EXPECT_EQ((*s)->Next(t - std::chrono::nanoseconds(1)), t);
}

// For many rules, zones and instants: the next time is later than the given one
// and nothing matches in between (asking again just before it gives it again).
TEST(ScheduleTest, NextIsLaterAndFirst) {
  // Next to whole-hour changes, the zones include a half-hour shift (Lord Howe), an offset that is
  // not a whole number of hours (Kolkata) and a change at midnight (Santiago).
  const char* zones[] = {"UTC",          "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                         "Asia/Kolkata", "America/Santiago"};
  // The rules mix fixed times inside usual change hours, rhythms, restricted day fields and dates
  // missing in some months or years. ASSERT_TRUE below requires each of them to find an activation
  // from every start.
  const char* rules[] = {"0 30 2 * * *",    "0 */7 * * * *", "30 0 1,2 * * *", "0 0 0 29 2 *",
                         "0 0 0 13 * fri",  "@daily",        "@weekly",        "*/13 * 2 * * *",
                         "0 15,45 * * * *", "0 0 0 31 * *"};
  // 1699999999 is 2023-11-14 22:13:19 UTC, one second before 1700000000.
  const int64_t start = 1699999999;  // mid-November 2023
  int checked = 0;
  for (const char* zone_name : zones) {
    const Location zone = Zone(zone_name);
    for (const char* rule : rules) {
      auto s = ParseRule(rule, zone);
      ASSERT_OK(s);
      // Steps of a prime number of seconds over about two years.
      for (int64_t t = start; t < start + 2 * 366 * 86400; t += 86400 * 3 + 4603) {
        const TimePoint from{seconds(t)};
        auto next = (*s)->Next(from);
        ASSERT_TRUE(next) << zone_name << " " << rule << " after " << t;
        ASSERT_GT(*next, from) << zone_name << " " << rule << " after " << t;
        // Only when next lies more than a second after from; otherwise the second query would fall
        // at or before from and add nothing. Getting next again shows that nothing matched in that
        // last second.
        if (*next - seconds(1) > from) {
          ASSERT_EQ((*s)->Next(*next - seconds(1)), next) << zone_name << " " << rule << " " << t;
        }
        ++checked;
      }
    }
  }
  // Six zones times ten rules times about 240 starts is about 14400 checks, so this bound catches
  // a sweep that ended early.
  EXPECT_GT(checked, 10000);
}

}  // namespace
}  // namespace vornik::util::cron
