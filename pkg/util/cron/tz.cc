/*
 * Builds time zones from TZif data (the zoneinfo binary format) or from a POSIX TZ rule and
 * answers offset questions about them. Lookup gives the offset in force at a Unix time,
 * NextTransition the next change of UTC offset, and FromCivil the instant or instants showing a
 * wall-clock time, marking repeated and skipped times. Each Location shares an immutable Zone, and
 * UTC and Local are built once as function statics. LoadLocal follows the TZ variable, then
 * /etc/localtime, and otherwise uses UTC; FormatRFC3339 renders an instant with "Z" or a ±hh:mm
 * suffix.
 */
#include "pkg/util/cron/tz.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "pkg/util/file.h"

namespace vornik::util::cron {

// types has one entry per transition and indexes offsets; after the last transition the footer,
// when present, decides instead of types.
struct Location::Zone {
  std::string name;
  std::vector<int64_t> transitions;  // ascending Unix times
  std::vector<uint8_t> types;        // offset index in force from transitions[i]
  std::vector<ZoneOffset> offsets;   // at least one; [0] applies before the first transition
  std::optional<PosixTz> footer;     // applies from the last transition on
};

namespace {

constexpr char kBadData[] = "malformed time zone information";

// A cursor over the data. U8 and BigEndian do not check bounds, so parsers call Has first; 4-byte
// values are sign-extended, so FF FF FF FF reads as -1.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool Has(size_t n) const { return data_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  void Skip(size_t n) { pos_ += n; }
  uint8_t U8() { return static_cast<uint8_t>(data_[pos_++]); }
  int64_t BigEndian(int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | U8();
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Header {
  char version;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

  // Bytes of one data block. Example: 2 transitions, 1 type, 4 abbreviation chars, 8-byte times,
  // no leap or indicator records give 16+2+6+4 = 28.
  size_t DataSize(int time_size) const {
    return size_t{timecnt} * time_size + timecnt + size_t{typecnt} * 6 + charcnt +
           size_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

// 44 bytes: 4 of magic, 1 version, 15 reserved, six 4-byte counts. A type count of 0 would leave
// offsets empty, and more than 256 cannot be indexed by one byte; the caps keep DataSize small.
std::optional<Header> ReadHeader(Bytes& b) {
  if (!b.Has(44) || b.Rest().substr(0, 4) != "TZif") return std::nullopt;
  b.Skip(4);
  Header h;
  h.version = static_cast<char>(b.U8());
  b.Skip(15);
  h.isutcnt = static_cast<uint32_t>(b.BigEndian(4));
  h.isstdcnt = static_cast<uint32_t>(b.BigEndian(4));
  h.leapcnt = static_cast<uint32_t>(b.BigEndian(4));
  h.timecnt = static_cast<uint32_t>(b.BigEndian(4));
  h.typecnt = static_cast<uint32_t>(b.BigEndian(4));
  h.charcnt = static_cast<uint32_t>(b.BigEndian(4));
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      h.timecnt > 1'000'000 || h.leapcnt > 1'000'000 || h.charcnt > 1'000'000) {
    return std::nullopt;
  }
  return h;
}

// Version-2+ files are read from their second block, whose 64-bit times reach beyond 32 bits.
// Transitions must strictly increase for the upper_bound searches in Lookup and NextTransition.
Result<Location::Zone> ParseTZif(std::string name, std::string_view data) {
  Bytes b(data);
  auto h = ReadHeader(b);
  if (!h) return MakeError(kBadData);
  int time_size = 4;
  if (h->version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the v1 block.
    if (!b.Has(h->DataSize(4))) return MakeError(kBadData);
    b.Skip(h->DataSize(4));
    h = ReadHeader(b);
    if (!h) return MakeError(kBadData);
    time_size = 8;
  }
  if (!b.Has(h->DataSize(time_size))) return MakeError(kBadData);
  const size_t data_start = b.pos();

  Location::Zone zone;
  zone.name = std::move(name);
  zone.transitions.reserve(h->timecnt);
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    zone.transitions.push_back(b.BigEndian(time_size));
    if (i > 0 && zone.transitions[i] <= zone.transitions[i - 1]) return MakeError(kBadData);
  }
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    zone.types.push_back(b.U8());
    if (zone.types.back() >= h->typecnt) return MakeError(kBadData);
  }
  std::vector<std::pair<uint8_t, bool>> abbr_index;  // (index, dst) per type
  for (uint32_t i = 0; i < h->typecnt; ++i) {
    int64_t off = b.BigEndian(4);
    bool dst = b.U8() != 0;
    uint8_t idx = b.U8();
    // Offsets must lie strictly between -25 h and +26 h; FromCivil's 26-hour window relies on
    // this.
    if (idx >= h->charcnt || off <= -25 * 3600 || off >= 26 * 3600) return MakeError(kBadData);
    zone.offsets.push_back({static_cast<int32_t>(off), dst, {}});
    abbr_index.push_back({idx, dst});
  }
  std::string_view chars = b.Rest().substr(0, h->charcnt);
  for (uint32_t i = 0; i < h->typecnt; ++i) {
    // An abbreviation runs from its index to the first NUL or the end of the chars block.
    std::string_view a = chars.substr(abbr_index[i].first);
    zone.offsets[i].abbr = std::string(a.substr(0, a.find('\0')));
  }
  // Leap-second records and the standard/UT indicators do not change civil
  // time; the footer follows them.
  if (time_size == 8) {
    // Skips from the start of the block past its whole size, leaving the footer "\nrule\n"; an
    // empty rule between the newlines leaves the footer unset.
    Bytes rest(data);
    rest.Skip(data_start + h->DataSize(time_size));
    std::string_view footer = rest.Rest();
    if (footer.size() >= 2 && footer.front() == '\n') {
      footer.remove_prefix(1);
      size_t nl = footer.find('\n');
      if (nl == std::string_view::npos) return MakeError(kBadData);
      footer = footer.substr(0, nl);
      if (!footer.empty()) {
        zone.footer = ParsePosixTz(footer);
        if (!zone.footer) return MakeError(kBadData);
      }
    }
  }
  return zone;
}

// Rejects absolute names, a leading backslash, NUL and any ".." component, so the joined path
// stays under dir: "a/../b" fails, "a..b" passes.
bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// A default Location is UTC.
Location::Location() : zone_(UTC().zone_) {}

Location Location::UTC() {
  static const std::shared_ptr<const Zone> utc = [] {
    auto z = std::make_shared<Zone>();
    z->name = "UTC";
    z->offsets.push_back({0, false, "UTC"});
    return z;
  }();
  return Location(utc);
}

const Location& Location::Local() {
  static const Location local = LoadLocal();
  return local;
}

// named_local copies a zone renamed "Local". A leading ':' in TZ is dropped; an absolute path is
// read directly; other names are tried as zone names and then as a POSIX rule; anything unusable
// gives UTC.
Location Location::LoadLocal() {
  auto named_local = [](Result<Location> loc) -> std::optional<Location> {
    if (!loc) return std::nullopt;
    auto z = std::make_shared<Zone>(*loc->zone_);
    z->name = "Local";
    return Location(std::move(z));
  };
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    auto data = ReadFile("/etc/localtime");
    if (data) {
      if (auto loc = named_local(FromTZif("Local", *data))) return *loc;
    }
    return UTC();
  }
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return UTC();
  if (name.front() == '/') {
    // A path in the environment is the administrator's choice, not a rule's.
    if (auto data = ReadFile(std::string(name))) {
      if (auto loc = named_local(FromTZif("Local", *data))) return *loc;
    }
  } else if (auto loc = named_local(Load(name))) {
    return *loc;
  }
  if (auto loc = named_local(FromPosixRule("Local", name))) return *loc;
  return UTC();
}

Result<Location> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  // "Local" maps to the process zone rather than a file of that name.
  if (name == "Local") return Local();
  return LoadFrom(kZoneInfoDir, name);
}

Result<Location> Location::LoadFrom(std::string_view dir, std::string_view name) {
  if (!ValidName(name)) return MakeError("time: invalid location name");
  std::string path(dir);
  path += '/';
  path += name;
  auto data = ReadFile(path);
  if (!data) {
    // A directory, a missing file or an unreadable one: not a zone we know.
    return MakeError("unknown time zone " + std::string(name));
  }
  return FromTZif(std::string(name), *data);
}

Result<Location> Location::FromTZif(std::string name, std::string_view data) {
  VORNIK_ASSIGN_OR_RETURN(Zone zone, ParseTZif(std::move(name), data));
  return Location(std::make_shared<const Zone>(std::move(zone)));
}

// No transitions: offsets[0] holds the standard offset and the footer decides every time.
Result<Location> Location::FromPosixRule(std::string name, std::string_view rule) {
  auto tz = ParsePosixTz(rule);
  if (!tz) return MakeError(kBadData);
  auto zone = std::make_shared<Zone>();
  zone->name = std::move(name);
  zone->offsets.push_back(tz->std_offset);
  zone->footer = std::move(tz);
  return Location(std::move(zone));
}

const std::string& Location::name() const { return zone_->name; }

// upper_bound finds the first transition after t; the one before it is in force. With transitions
// {100, 200} and t = 150 it points at 200, so types[0] applies.
const ZoneOffset& Location::Lookup(int64_t t) const {
  const Zone& z = *zone_;
  if (z.transitions.empty()) return z.footer ? z.footer->Lookup(t) : z.offsets[0];
  if (t < z.transitions.front()) return z.offsets[0];
  if (t >= z.transitions.back() && z.footer) return z.footer->Lookup(t);
  auto it = std::upper_bound(z.transitions.begin(), z.transitions.end(), t);
  return z.offsets[z.types[static_cast<size_t>(it - z.transitions.begin()) - 1]];
}

// Transitions changing only the abbreviation or DST flag are skipped by comparing the offset at
// the transition and one second before it.
std::optional<int64_t> Location::NextTransition(int64_t t) const {
  const Zone& z = *zone_;
  auto it = std::upper_bound(z.transitions.begin(), z.transitions.end(), t);
  for (; it != z.transitions.end(); ++it) {
    if (Lookup(*it).utc_offset != Lookup(*it - 1).utc_offset) return *it;
  }
  if (!z.footer) return std::nullopt;
  // The footer is asked from the later of t and the last transition, where it takes over.
  return z.footer->NextTransition(std::max(t, z.transitions.empty() ? t : z.transitions.back()));
}

// Each offset seen within 26 h gives a candidate instant local-off, kept only when that instant
// really has offset off. With +1 h and +2 h around a change back, both hold and the time is
// repeated; around a change forward neither holds.
CivilLookup Location::FromCivil(const CivilTime& c) const {
  const int64_t local = ToLocalSeconds(c);
  // Offsets never exceed 26 hours, so every instant showing `c` lies within
  // that distance of `local`; collect the offsets in force in that window.
  constexpr int64_t kWindow = 26 * 3600;
  std::set<int32_t> offsets = {Lookup(local - kWindow).utc_offset};
  for (int64_t t = local - kWindow;;) {
    auto next = NextTransition(t);
    if (!next || *next > local + kWindow) break;
    offsets.insert(Lookup(*next).utc_offset);
    t = *next;
  }
  std::vector<int64_t> hits;
  for (int32_t off : offsets) {
    if (Lookup(local - off).utc_offset == off) hits.push_back(local - off);
  }
  std::sort(hits.begin(), hits.end());
  if (hits.size() == 1) return {CivilLookup::kUnique, hits[0], hits[0]};
  if (hits.size() >= 2) return {CivilLookup::kRepeated, hits.front(), hits.back()};
  // A gap: the wall clock jumps over `c` at the first transition after the
  // earliest candidate instant that leaves it showing a later time (a change
  // back may come first when two lie close together).
  int64_t from = local - *offsets.rbegin();
  int64_t gap_end = from;
  for (auto end = NextTransition(from - 1); end && *end <= local + kWindow;
       end = NextTransition(*end)) {
    if (*end + Lookup(*end).utc_offset > local) {
      gap_end = *end;
      break;
    }
  }
  return {CivilLookup::kSkipped, gap_end, gap_end};
}

// Example: an offset of 19800 s gives 19800/3600 = 5 and 19800/60%60 = 30, so "+05:30".
std::string FormatRFC3339(int64_t t, const Location& loc) {
  const int32_t off = loc.Lookup(t).utc_offset;
  const CivilTime c = FromLocalSeconds(t + off);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (off == 0) return out + "Z";
  const int32_t a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

}  // namespace vornik::util::cron
