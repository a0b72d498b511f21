// Time zones read from the system's zone files (TZif, /usr/share/zoneinfo),
// with the POSIX rule at their end for instants past the last transition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/cron/civil.h"
#include "pkg/util/cron/posix_tz.h"
#include "pkg/util/status.h"

namespace vornik::util::cron {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// How a civil time maps onto instants in a zone.
struct CivilLookup {
  enum Kind {
    kUnique,    // exactly one instant: `first`
    kSkipped,   // in a gap (clocks jumped forward): `first` is where the gap ends
    kRepeated,  // in an overlap (clocks went back): `first` < `second`
  };
  Kind kind = kUnique;
  int64_t first = 0;
  int64_t second = 0;
};

// An immutable zone; cheap to copy and safe to share between threads.
// Default-constructed, it is UTC.
class Location {
 public:
  Location();

  static Location UTC();

  // The host's zone as of the first call: the TZ environment variable (a zone
  // name, an optional leading ':', a file path or a POSIX rule; empty means
  // UTC) or else /etc/localtime; UTC when neither can be read. Named "Local".
  static const Location& Local();
  // The same lookup, done afresh on every call.
  static Location LoadLocal();

  // "UTC" or "" is UTC, "Local" is Local(), anything else a file under
  // kZoneInfoDir. Names that could leave the directory (a leading '/', a ".."
  // element) are refused with "time: invalid location name"; a missing zone
  // gives "unknown time zone <name>".
  static Result<Location> Load(std::string_view name);
  static Result<Location> LoadFrom(std::string_view dir, std::string_view name);
  // Parses the contents of a TZif file (versions 1 to 4).
  static Result<Location> FromTZif(std::string name, std::string_view data);
  // A zone that only has a POSIX TZ rule.
  static Result<Location> FromPosixRule(std::string name, std::string_view rule);

  const std::string& name() const;

  // The offset in force at Unix time t.
  const ZoneOffset& Lookup(int64_t t) const;
  // Wall-clock time at Unix time t.
  CivilTime ToCivil(int64_t t) const { return FromLocalSeconds(t + Lookup(t).utc_offset); }
  // The instants at which the wall clock shows c.
  CivilLookup FromCivil(const CivilTime& c) const;
  // The first change of UTC offset strictly after t, if any is known.
  std::optional<int64_t> NextTransition(int64_t t) const;

  struct Zone;

 private:
  explicit Location(std::shared_ptr<const Zone> zone) : zone_(std::move(zone)) {}
  std::shared_ptr<const Zone> zone_;
};

// RFC 3339 with seconds and the zone's offset ("2024-03-10T03:00:00-04:00";
// "Z" for offset zero).
std::string FormatRFC3339(int64_t t, const Location& loc);

}  // namespace vornik::util::cron
