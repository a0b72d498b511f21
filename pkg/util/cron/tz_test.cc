#include "pkg/util/cron/tz.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/util/file.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util::cron {
namespace {

// Prints, for each zone named on the command line, Python's view of the zone:
//   U <zone> <unix> <Y> <M> <D> <h> <m> <s> <offset>   instants, dense near transitions
//   C <zone> <Y> <M> <D> <h> <m> <s> <kind> <first> <second>
// civil times around each transition (kind 0 unique, 1 skipped, 2 repeated; for a
// skipped time `first` is where the gap ends) and every few weeks elsewhere.
constexpr char kOracle[] = R"PY(
import sys, zoneinfo, datetime as dt
UTC = dt.timezone.utc
def off(z, t):
    return int(dt.datetime.fromtimestamp(t, z).utcoffset().total_seconds())
def civil(z, t):
    return dt.datetime.fromtimestamp(t, z).replace(tzinfo=None)
def emit_civil(name, z, c, gap_end):
    hits = []
    for fold in (0, 1):
        ts = int(c.replace(tzinfo=z, fold=fold).timestamp())
        if civil(z, ts) == c and ts not in hits:
            hits.append(ts)
    hits.sort()
    if len(hits) == 0:
        kind, a, b = 1, gap_end, gap_end
    elif len(hits) == 1:
        kind, a, b = 0, hits[0], hits[0]
    else:
        kind, a, b = 2, hits[0], hits[1]
    print("C", name, c.year, c.month, c.day, c.hour, c.minute, c.second, kind, a, b)
start = int(dt.datetime(1990, 1, 1, tzinfo=UTC).timestamp())
end = int(dt.datetime(2100, 1, 1, tzinfo=UTC).timestamp())
step = 11 * 86400 + 3607
for name in sys.argv[1:]:
    z = zoneinfo.ZoneInfo(name)
    points = set()
    prev_t, prev_o = start, off(z, start)
    t = start
    while t < end:
        o = off(z, t)
        if o != prev_o:
            lo, hi = prev_t, t
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if off(z, mid) == prev_o:
                    lo = mid
                else:
                    hi = mid
            for d in (-3601, -1, 0, 1, 3600):
                points.add(hi + d)
            c = civil(z, hi - 7200).replace(minute=0, second=0)
            while c <= civil(z, hi + 7200):
                emit_civil(name, z, c, hi)
                emit_civil(name, z, c + dt.timedelta(seconds=1799), hi)
                c += dt.timedelta(minutes=30)
        if (t - start) % (step * 3) == 0:
            emit_civil(name, z, civil(z, t), None)
        points.add(t)
        prev_t, prev_o = t, o
        t += step
    for p in sorted(points):
        c = civil(z, p)
        print("U", name, p, c.year, c.month, c.day, c.hour, c.minute, c.second, off(z, p))
)PY";

std::optional<std::string> RunOracle(const std::vector<std::string>& zones) {
  if (access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
  testing::TempDir dir;
  std::string script = dir.WriteFile("oracle.py", kOracle);
  std::string cmd = "/usr/bin/python3 " + script;
  for (const auto& z : zones) cmd += " " + z;
  FILE* f = popen(cmd.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

std::string Str(const CivilTime& c) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
           c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Zones with northern and southern daylight saving, 30-minute saving, none at
// all, negative saving (Dublin), transitions at 24:00 and -1:00 in the rule
// (Santiago, Nuuk), and one whose saving was abolished (Sao Paulo). The files
// hold transitions up to 2037 only, so later instants exercise the rules.
TEST(LocationTest, MatchesPythonZoneinfo) {
  const std::vector<std::string> zones = {
      "America/New_York", "Europe/Berlin",    "Australia/Lord_Howe", "Asia/Kolkata",
      "America/Santiago", "America/Nuuk",     "Europe/Dublin",       "America/Sao_Paulo",
      "Asia/Tokyo",       "Africa/Casablanca"};
  auto out = RunOracle(zones);
  if (!out) GTEST_SKIP() << "python3 with zoneinfo is not available";

  std::map<std::string, Location> locs;
  for (const auto& z : zones) {
    auto loc = Location::Load(z);
    ASSERT_OK(loc);
    locs.emplace(z, *loc);
  }
  std::istringstream in(*out);
  std::string line;
  int instants = 0, civils = 0, failures = 0;
  while (std::getline(in, line) && failures < 20) {
    std::istringstream ls(line);
    std::string tag, zone;
    ls >> tag >> zone;
    const Location& loc = locs.at(zone);
    if (tag == "U") {
      int64_t t;
      CivilTime want;
      int32_t off;
      ls >> t >> want.year >> want.month >> want.day >> want.hour >> want.minute >> want.second >>
          off;
      ++instants;
      if (loc.Lookup(t).utc_offset != off || loc.ToCivil(t) != want) {
        ++failures;
        ADD_FAILURE() << zone << " at " << t << ": got " << Str(loc.ToCivil(t)) << " offset "
                      << loc.Lookup(t).utc_offset << ", want " << Str(want) << " offset " << off;
      }
    } else {
      CivilTime c;
      int kind;
      std::string first, second;
      ls >> c.year >> c.month >> c.day >> c.hour >> c.minute >> c.second >> kind >> first >> second;
      ++civils;
      CivilLookup got = loc.FromCivil(c);
      bool ok = got.kind == kind;
      if (ok && first != "None")
        ok = got.first == std::stoll(first) && got.second == std::stoll(second);
      if (!ok) {
        ++failures;
        ADD_FAILURE() << zone << " civil " << Str(c) << ": got kind " << got.kind << " "
                      << got.first << " " << got.second << ", want " << kind << " " << first << " "
                      << second;
      }
    }
  }
  EXPECT_GT(instants, 30000);
  EXPECT_GT(civils, 1000);
}

TEST(LocationTest, LoadRefusesNamesOutsideTheZoneDirectory) {
  for (const char* name : {"../etc/passwd", "/etc/localtime", "Europe/../../etc/passwd", ".."}) {
    SCOPED_TRACE(name);
    auto loc = Location::Load(name);
    ASSERT_FALSE(loc);
    EXPECT_EQ(loc.error().message(), "time: invalid location name");
  }
  auto missing = Location::Load("Mars/Olympus_Mons");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown time zone Mars/Olympus_Mons");
  auto dir = Location::Load("Europe");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "unknown time zone Europe");

  testing::TempDir tmp;
  tmp.WriteFile("Bad/Zone", "TZif2 but not really");
  auto bad = Location::LoadFrom(tmp.path(), "Bad/Zone");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed time zone information");
}

TEST(LocationTest, UtcNames) {
  for (const char* name : {"", "UTC"}) {
    auto loc = Location::Load(name);
    ASSERT_OK(loc);
    EXPECT_EQ(loc->name(), "UTC");
    EXPECT_EQ(loc->Lookup(1700000000).utc_offset, 0);
  }
  EXPECT_EQ(Location().name(), "UTC");
}

// Restores TZ when a test that changes it ends.
class TzEnv {
 public:
  TzEnv() {
    if (const char* v = getenv("TZ")) saved_ = v;
  }
  ~TzEnv() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocationTest, LocalFollowsTheEnvironment) {
  TzEnv restore;
  struct Case {
    const char* tz;  // nullptr: unset
    int32_t offset_at_2024_07_01;
  };
  const int64_t summer = 1719792000;  // 2024-07-01T00:00:00Z
  const int32_t etc_localtime = [&] {
    auto data = ReadFile("/etc/localtime");
    if (!data) return 0;
    auto loc = Location::FromTZif("x", *data);
    return loc ? loc->Lookup(summer).utc_offset : 0;
  }();
  const Case cases[] = {
      {nullptr, etc_localtime},
      {"", 0},
      {":Asia/Tokyo", 9 * 3600},
      {"Europe/Berlin", 2 * 3600},
      {"/usr/share/zoneinfo/America/New_York", -4 * 3600},
      {"<+0330>-3:30", 3 * 3600 + 1800},
      {"AAA3BBB,M3.2.0,M11.1.0", -2 * 3600},
      {"No/Such_Zone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? c.tz : "(unset)");
    if (c.tz) {
      setenv("TZ", c.tz, 1);
    } else {
      unsetenv("TZ");
    }
    Location loc = Location::LoadLocal();
    EXPECT_EQ(loc.Lookup(summer).utc_offset, c.offset_at_2024_07_01);
  }
}

TEST(LocationTest, PosixRules) {
  struct Case {
    const char* rule;
    CivilTime utc;
    int32_t offset;
  };
  const Case cases[] = {
      // Daylight saving all year: the start and end changes meet at New Year.
      {"EST5EDT4,0/0,J365/25", {2023, 1, 1, 0, 0, 0}, -4 * 3600},
      {"EST5EDT4,0/0,J365/25", {2023, 7, 1, 0, 0, 0}, -4 * 3600},
      {"EST5EDT4,0/0,J365/25", {2024, 12, 31, 23, 59, 59}, -4 * 3600},
      // Jn never counts Feb 29: J60 is March 1 in every year.
      {"AAA0BBB,J60/0,J300/0", {2024, 2, 29, 23, 59, 59}, 0},
      {"AAA0BBB,J60/0,J300/0", {2024, 3, 1, 0, 0, 0}, 3600},
      // n counts it: day 59 is Feb 29 in a leap year.
      {"AAA0BBB,59/0,300/0", {2024, 2, 29, 0, 0, 0}, 3600},
      {"AAA0BBB,59/0,300/0", {2023, 2, 28, 23, 59, 59}, 0},
      {"AAA0BBB,59/0,300/0", {2023, 3, 1, 0, 0, 0}, 3600},
      // The fifth week means the last one.
      {"AAA0BBB,M2.5.4/0,M10.5.0", {2024, 2, 29, 0, 0, 0}, 3600},
      {"AAA0BBB,M2.5.4/0,M10.5.0", {2024, 2, 28, 23, 59, 59}, 0},
      {"AAA0BBB,M2.5.4/0,M10.5.0", {2023, 2, 23, 0, 0, 0}, 3600},
      // Daylight saving that ends 71 hours into the next year, after that
      // year's start: the end of the year before last decides New Year.
      {"AAA5BBB,1/0,J365/71", {1970, 1, 1, 0, 0, 0}, -5 * 3600},
      {"AAA5BBB,1/0,J365/71", {1970, 1, 3, 0, 0, 0}, -4 * 3600},
      {"AAA5BBB,1/0,J365/71", {1970, 1, 5, 0, 0, 0}, -5 * 3600},
      // No rule: the United States default.
      {"EST5EDT", {2024, 3, 10, 7, 0, 0}, -4 * 3600},
      {"EST5EDT", {2024, 3, 10, 6, 59, 59}, -5 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + Str(c.utc));
    auto loc = Location::FromPosixRule("x", c.rule);
    ASSERT_OK(loc);
    EXPECT_EQ(loc->Lookup(ToLocalSeconds(c.utc)).utc_offset, c.offset);
  }
  for (const char* bad : {"", "E5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0",
                          "EST5EDT,M3.2.0,M11.1.0x", "<AB>5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Location::FromPosixRule("x", bad));
  }
}

// Daylight saving ends at 03:00 UTC and starts again at 04:00 UTC on January 2:
// the wall clock goes back from 00:00 to 23:00, then jumps from 00:00 to 01:00.
TEST(LocationTest, SkippedTimeEndsAtTheJumpForward) {
  auto loc = Location::FromPosixRule("x", "AAA4BBB,J2/0,J2/0");
  ASSERT_OK(loc);
  for (int minute : {0, 30, 59}) {
    SCOPED_TRACE(minute);
    const CivilLookup at = loc->FromCivil({2024, 1, 2, 0, minute, 0});
    EXPECT_EQ(at.kind, CivilLookup::kSkipped);
    EXPECT_EQ(at.first, 1704168000);  // 2024-01-02T04:00:00Z
  }
}

// A version 1 file (32-bit times, no rule): UTC+1 until 2000-01-01, then UTC+2.
TEST(LocationTest, ReadsVersionOneFiles) {
  std::string f = "TZif";
  f += std::string(16, '\0');
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>((v >> s) & 0xff);
  };
  for (uint32_t count : {0u, 0u, 0u, 1u, 2u, 8u}) be32(count);
  be32(946684800);
  f += '\1';
  be32(3600);
  f += '\0';
  f += '\0';
  be32(7200);
  f += '\0';
  f += '\4';
  f += std::string("ONE\0TWO\0", 8);
  auto loc = Location::FromTZif("v1", f);
  ASSERT_OK(loc);
  EXPECT_EQ(loc->Lookup(946684799).utc_offset, 3600);
  EXPECT_EQ(loc->Lookup(946684799).abbr, "ONE");
  EXPECT_EQ(loc->Lookup(946684800).utc_offset, 7200);
  EXPECT_EQ(loc->Lookup(4102444800).abbr, "TWO");
  EXPECT_EQ(loc->NextTransition(0), 946684800);
  EXPECT_EQ(loc->NextTransition(946684800), std::nullopt);

  for (size_t cut : {size_t{10}, size_t{44}, f.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(Location::FromTZif("short", f.substr(0, cut)));
  }
}

TEST(LocationTest, FormatRFC3339) {
  auto ny = Location::Load("America/New_York");
  auto kolkata = Location::Load("Asia/Kolkata");
  ASSERT_OK(ny);
  ASSERT_OK(kolkata);
  EXPECT_EQ(FormatRFC3339(1710054000, *ny), "2024-03-10T03:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(1710053999, *ny), "2024-03-10T01:59:59-05:00");
  EXPECT_EQ(FormatRFC3339(0, *kolkata), "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(FormatRFC3339(951782400, Location::UTC()), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace vornik::util::cron
