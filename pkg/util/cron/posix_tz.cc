#include "pkg/util/cron/posix_tz.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "pkg/util/cron/civil.h"

namespace vornik::util::cron {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // An abbreviation: three or more letters, or <...> of letters, digits, '+', '-'.
  std::optional<std::string> Abbr() {
    size_t start = pos_;
    if (Eat('<')) {
      while (!Done() &&
             (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '+' || Peek() == '-')) {
        ++pos_;
      }
      std::string name(s_.substr(start + 1, pos_ - start - 1));
      if (!Eat('>') || name.size() < 3) return std::nullopt;
      return name;
    }
    while (!Done() && std::isalpha(static_cast<unsigned char>(Peek()))) ++pos_;
    if (pos_ - start < 3) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<int> Number(int min, int max) {
    size_t start = pos_;
    int v = 0;
    while (!Done() && std::isdigit(static_cast<unsigned char>(Peek())) && pos_ - start < 4) {
      v = v * 10 + (Peek() - '0');
      ++pos_;
    }
    if (pos_ == start || v < min || v > max) return std::nullopt;
    return v;
  }

  // [+-]h[h[h]][:mm[:ss]] in seconds, hours up to max_hours.
  std::optional<int32_t> Time(int max_hours) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    auto h = Number(0, max_hours);
    if (!h) return std::nullopt;
    int32_t secs = *h * 3600;
    if (Eat(':')) {
      auto m = Number(0, 59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (Eat(':')) {
        auto s = Number(0, 59);
        if (!s) return std::nullopt;
        secs += *s;
      }
    }
    return sign * secs;
  }

  std::optional<PosixDate> Date() {
    PosixDate d;
    if (Eat('M')) {
      auto m = Number(1, 12);
      if (!m || !Eat('.')) return std::nullopt;
      auto w = Number(1, 5);
      if (!w || !Eat('.')) return std::nullopt;
      auto wd = Number(0, 6);
      if (!wd) return std::nullopt;
      d.kind = PosixDate::kMonthWeekDay;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else if (Eat('J')) {
      auto n = Number(1, 365);
      if (!n) return std::nullopt;
      d.kind = PosixDate::kJulian1;
      d.day = *n;
    } else {
      auto n = Number(0, 365);
      if (!n) return std::nullopt;
      d.kind = PosixDate::kJulian0;
      d.day = *n;
    }
    if (Eat('/')) {
      auto t = Time(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Local seconds (in the offset in force before it) of the change on `date` in year y.
int64_t LocalChange(const PosixDate& date, int64_t y) {
  int64_t days = DaysFromCivil(y, 1, 1);
  switch (date.kind) {
    case PosixDate::kJulian1:
      days += date.day - 1 + (IsLeapYear(y) && date.day >= 60 ? 1 : 0);
      break;
    case PosixDate::kJulian0:
      days += date.day;
      break;
    case PosixDate::kMonthWeekDay: {
      int64_t first = DaysFromCivil(y, date.month, 1);
      int day = 1 + (date.weekday - WeekdayFromDays(first) + 7) % 7 + (date.week - 1) * 7;
      while (day > DaysInMonth(y, date.month)) day -= 7;
      days = first + day - 1;
      break;
    }
  }
  return days * 86400 + date.time;
}

struct Change {
  int64_t at;
  bool to_dst;
};

// The changes of years y-2..y+1 in time order; at equal instants the end of
// daylight saving sorts first, so that a zone in daylight saving all year
// (start Jan 1 00:00, end Dec 31 25:00) stays in it. A change may lie up to
// 167 hours past its year's end, so one of year y-2 can still be the last
// change before an instant of year y.
std::array<Change, 8> ChangesAround(const PosixTz& tz, int64_t y) {
  std::array<Change, 8> out{};
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = {LocalChange(tz.start, y - 2 + i) - tz.std_offset.utc_offset, true};
    out[2 * i + 1] = {LocalChange(tz.end, y - 2 + i) - tz.dst->utc_offset, false};
  }
  std::sort(out.begin(), out.end(), [](const Change& a, const Change& b) {
    return a.at != b.at ? a.at < b.at : (!a.to_dst && b.to_dst);
  });
  return out;
}

int64_t UtcYear(int64_t t) { return CivilFromDays(FloorDiv(t, 86400)).year; }

}  // namespace

std::optional<PosixTz> ParsePosixTz(std::string_view text) {
  Reader r(text);
  PosixTz tz;
  auto std_abbr = r.Abbr();
  if (!std_abbr) return std::nullopt;
  auto std_off = r.Time(24);
  if (!std_off) return std::nullopt;
  tz.std_offset = {-*std_off, false, *std_abbr};
  if (r.Done()) return tz;

  auto dst_abbr = r.Abbr();
  if (!dst_abbr) return std::nullopt;
  int32_t dst_off = tz.std_offset.utc_offset + 3600;
  if (r.Peek() != ',' && !r.Done()) {
    auto off = r.Time(24);
    if (!off) return std::nullopt;
    dst_off = -*off;
  }
  tz.dst = ZoneOffset{dst_off, true, *dst_abbr};
  if (r.Done()) {
    // The historical default: the United States rule.
    tz.start = {PosixDate::kMonthWeekDay, 0, 3, 2, 0, 7200};
    tz.end = {PosixDate::kMonthWeekDay, 0, 11, 1, 0, 7200};
    return tz;
  }
  if (!r.Eat(',')) return std::nullopt;
  auto start = r.Date();
  if (!start || !r.Eat(',')) return std::nullopt;
  auto end = r.Date();
  if (!end || !r.Done()) return std::nullopt;
  tz.start = *start;
  tz.end = *end;
  return tz;
}

const ZoneOffset& PosixTz::Lookup(int64_t t) const {
  if (!dst) return std_offset;
  const ZoneOffset* current = &std_offset;
  for (const Change& c : ChangesAround(*this, UtcYear(t))) {
    if (c.at > t) break;
    current = c.to_dst ? &*dst : &std_offset;
  }
  return *current;
}

std::optional<int64_t> PosixTz::NextTransition(int64_t t) const {
  if (!dst) return std::nullopt;
  for (int64_t y = UtcYear(t);; ++y) {
    for (const Change& c : ChangesAround(*this, y)) {
      // Changes that leave the offset as it was (all-year daylight saving) are not transitions.
      if (c.at > t && Lookup(c.at - 1).utc_offset != Lookup(c.at).utc_offset) return c.at;
    }
    if (y > UtcYear(t) + 2) return std::nullopt;
  }
}

}  // namespace vornik::util::cron
