// Cron rules and their next activations. The input's first line is the rule;
// the bytes after it, six at a time, give start instants (four bytes of
// seconds after 2000-01-01, two of milliseconds). Every accepted rule is read
// in UTC and in two zones with daylight-saving changes (Europe/Berlin, and
// Australia/Lord_Howe, whose clocks move by half an hour), and from each
// start, and from points just around the zone's next changes, a chain of
// activations is followed. Each activation must be strictly later than the
// time given, on a whole second and within the five-year search. "@every"
// fires exactly its interval after the time given; a six-field rule's
// activation is also the first one after the second before it, and shows a
// wall-clock time the rule names (a rule with a fixed hour may instead fire
// where a clock change skipped its time).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/util/cron/rule.h"

namespace {

namespace cron = vornik::util::cron;
using cron::TimePoint;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kEpoch2000 = 946684800;
constexpr int64_t kJan2024 = 1704067200;
constexpr size_t kMaxStarts = 4;
constexpr int kChain = 3;
// The search ends with the fifth calendar year after the start.
constexpr auto kMaxAhead = std::chrono::days(6 * 366 + 1);

std::vector<cron::Location>* zones;

cron::Location MustLoad(const char* name) {
  auto loc = cron::Location::Load(name);
  if (!loc) {
    std::fprintf(stderr, "cannot load zone %s: %s\n", name, loc.error().message().c_str());
    std::abort();
  }
  return *loc;
}

int64_t Secs(TimePoint t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

std::string Describe(std::string_view rule, const cron::Location& loc, TimePoint t) {
  return "rule \"" + std::string(rule) + "\" in " + loc.name() + " from " +
         cron::FormatRFC3339(Secs(t), cron::Location::UTC()) + " (+" +
         std::to_string(
             std::chrono::duration_cast<milliseconds>(t - std::chrono::floor<seconds>(t)).count()) +
         "ms)";
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

void CheckActivation(const cron::Schedule& s, TimePoint t, TimePoint r, const std::string& what) {
  const std::string at = what + " -> " + cron::FormatRFC3339(Secs(r), cron::Location::UTC());
  FUZZ_CHECK(r > t, at);
  FUZZ_CHECK(r == std::chrono::floor<seconds>(r), at);
  FUZZ_CHECK(r - t <= kMaxAhead, at);

  if (const auto* every = dynamic_cast<const cron::EverySchedule*>(&s)) {
    FUZZ_CHECK(every->delay >= seconds(1), at);
    FUZZ_CHECK(r == std::chrono::floor<seconds>(t) + every->delay, at);
    return;
  }
  const auto* spec = dynamic_cast<const cron::SpecSchedule*>(&s);
  FUZZ_CHECK(spec != nullptr, at);
  // Nothing fires between t and r, so the second before r leads to r too.
  FUZZ_CHECK(s.Next(r - seconds(1)) == r, at);
  const cron::Location& loc = spec->location;
  const cron::CivilTime c = loc.ToCivil(Secs(r));
  const bool named = Has(spec->second, c.second) && Has(spec->minute, c.minute) &&
                     Has(spec->hour, c.hour) && Has(spec->month, c.month) && spec->DayMatches(c);
  if (!named) {
    const bool wall_clock = !(spec->hour & cron::SpecSchedule::kStar);
    const bool at_change = loc.Lookup(Secs(r)).utc_offset != loc.Lookup(Secs(r) - 1).utc_offset;
    FUZZ_CHECK(wall_clock && at_change, at);
  }
}

void Follow(const cron::Schedule& s, std::string_view rule, const cron::Location& loc,
            TimePoint t) {
  for (int i = 0; i < kChain; ++i) {
    const auto r = s.Next(t);
    if (!r) {
      FUZZ_CHECK(dynamic_cast<const cron::EverySchedule*>(&s) == nullptr, Describe(rule, loc, t));
      return;
    }
    CheckActivation(s, t, *r, Describe(rule, loc, t));
    t = *r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zones = new std::vector<cron::Location>{cron::Location::UTC(), MustLoad("Europe/Berlin"),
                                          MustLoad("Australia/Lord_Howe")};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view rule = input.substr(0, nl);

  std::vector<TimePoint> starts;
  if (nl != std::string_view::npos) {
    std::string_view rest = input.substr(nl + 1);
    while (rest.size() >= 6 && starts.size() < kMaxStarts) {
      const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
      const uint32_t secs =
          uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      const unsigned ms = (unsigned{b[4]} | unsigned{b[5]} << 8) % 1000;
      starts.push_back(TimePoint(seconds(kEpoch2000 + secs) + milliseconds(ms)));
      rest.remove_prefix(6);
    }
  }
  if (starts.empty()) starts.push_back(TimePoint(seconds(kJan2024)));

  bool accepted = false;
  for (size_t z = 0; z < zones->size(); ++z) {
    const cron::Location& loc = (*zones)[z];
    auto schedule = cron::ParseRule(rule, loc);
    // The zone a rule is read in never decides whether it parses.
    if (z == 0) {
      accepted = schedule.has_value();
    } else {
      FUZZ_CHECK(schedule.has_value() == accepted, std::string(rule));
    }
    if (!schedule) {
      FUZZ_CHECK(!schedule.error().message().empty(), std::string(rule));
      continue;
    }
    const cron::Schedule& s = **schedule;
    std::vector<TimePoint> from = starts;
    // Around the next two clock changes of the zone the rule is read in.
    const cron::Location& ruleZone = dynamic_cast<const cron::SpecSchedule*>(&s)
                                         ? dynamic_cast<const cron::SpecSchedule&>(s).location
                                         : loc;
    std::optional<int64_t> change = ruleZone.NextTransition(Secs(starts.front()));
    for (int i = 0; i < 2 && change; ++i, change = ruleZone.NextTransition(*change)) {
      for (int64_t d : {-3601, -1, 0, 1799}) from.push_back(TimePoint(seconds(*change + d)));
    }
    for (TimePoint t : from) Follow(s, rule, loc, t);
  }
  return 0;
}
