/*
 * Parses JSON text into an nlohmann::json value and reads typed members out of it, with errors
 * worded the way Go's encoding/json words them. Parse first swaps each invalid UTF-8 byte for
 * U+FFFD and then drives nlohmann's SAX parser through DepthLimitedBuilder, which counts open
 * containers and stops the parse past kMaxDepth. The Read* functions all go through Present, which
 * uses FindMember (exact name first, then ASCII case-insensitive), so a missing or null member
 * leaves the output alone. IsRFC3339 checks date-time text, and EncodeHtmlSafe dumps a value and
 * escapes the characters that are unsafe in HTML.
 */
#include "pkg/util/json/json.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace vornik::util::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // b reads s[i + k] without a bound check; every b(k) with k >= 1 is reached only after cont(k)
  // has confirmed k < left.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2;
  // "\xC3\xA9" gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    // "\xED\xA0\x80" fails here, and its A0 and 80 then fail alone as stray continuation bytes,
    // which yields three replacements.
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  // Reached by lone continuation bytes 0x80 to 0xBF, by 0xC0 and 0xC1, and by 0xF5 to 0xFF.
  return 0;
}

// Each byte that is not part of a valid sequence becomes U+FFFD, as Go's
// decoder reads such input. Returns nullopt when the text is valid already.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view s) {
  // out stays empty until the first bad byte, so valid text is never copied. For "a\xFFb" the copy
  // starts at i = 1 as "a", U+FFFD is appended, and "b" follows.
  std::optional<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      if (!out) out.emplace(s.substr(0, i));
      out->append(kReplacement);
      ++i;
      continue;
    }
    if (out) out->append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Builds the document through nlohmann's own DOM builder (the parser itself
// is iterative) and stops it once nesting passes kMaxDepth, before anything
// deep exists that a later copy or dump would recurse through.
class DepthLimitedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // The builder only observes events: non-container events go straight to dom_, and only container
  // starts and ends move depth_.
  explicit DepthLimitedBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Enter runs first; when it fails, dom_ never sees the start, and returning false stops
  // sax_parse.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // An end event only follows a start that succeeded, because parsing stops at the first false,
    // so depth_ stays balanced.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!error_.empty() && error_[0] == '[') {
      const std::size_t close = error_.find("] ");
      if (close != std::string::npos) error_.erase(0, close + 2);
    }
    error_ = "json: " + error_;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    // kMaxDepth open containers are allowed and one more is refused: 1000 nested '[' pass, and the
    // 1001st fails.
    if (++depth_ > kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    return true;
  }

  // dom_ writes into the root Json passed to the constructor, which Parse returns.
  Dom dom_;
  int depth_ = 0;
  std::string error_;
};

// Only ASCII letters fold; other bytes compare exactly, so non-ASCII names match only their own
// bytes.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// The member to decode, or nullptr when missing or null.
const Json* Present(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// Reads exactly n decimal digits starting at pos into out, so "2024" gives 2024. It fails if the
// text is too short or any byte is not a digit, and out may then hold a partial value.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 2023 and 1900 are not. month must already be
  // 1..12, which IsRFC3339 checks before it calls this.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  // repaired lives to the end of the function, so text can safely view its buffer for the rest of
  // the parse.
  const std::optional<std::string> repaired = ReplaceInvalidUtf8(text);
  if (repaired) text = *repaired;
  Json root;
  DepthLimitedBuilder builder(root);
  try {
    // sax_parse is strict by default, so content after the first complete value is refused with
    // "expected end of input".
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      // A false result with no message recorded falls back to a generic error.
      return MakeError(builder.error().empty() ? "json: invalid document" : builder.error());
    }
  } catch (const std::exception& e) {
    return MakeError(std::string("json: ") + e.what());
  }
  return root;
}

const Json* FindMember(const Json& object, std::string_view name) {
  // object.find tries the exact spelling. The fallback then scans keys in nlohmann's sorted order,
  // so the first case-insensitive match in byte order wins: "cOdE" finds "CODE" before "Code".
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

namespace {

std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers carry their dumped text, so 1e3, stored as a float, reads "number 1000.0"; null
      // falls to the default and gives type_name().
      return "number " + value.dump();
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return value.type_name();
  }
}

}  // namespace

Error TypeError(const Json& value, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + KindOf(value) + " into field " + std::string(field) +
               " of type " + std::string(type));
}

Status ExpectObject(const Json& value, std::string_view type_name) {
  // A null top-level value counts as an empty object, matching how the readers treat null members.
  if (value.is_null() || value.is_object()) return Ok();
  return MakeError("json: cannot unmarshal " + KindOf(value) + " into value of type " +
                   std::string(type_name));
}

Status ReadString(const Json& object, std::string_view name, std::string& out) {
  const Json* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return std::unexpected(TypeError(*v, name, "string"));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status ReadInt64(const Json& object, std::string_view name, std::int64_t& out) {
  const Json* v = Present(object, name);
  if (v == nullptr) return Ok();
  // nlohmann's is_number_integer is true for unsigned values too, and non-negative integers are
  // stored unsigned, so this branch takes only negative integers such as -7.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return Ok();
  }
  // Non-negative integers are held unsigned; those past INT64_MAX don't fit.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Ok();
  }
  // Floats fail even when whole, so 1.0 is an error, as are strings, bools and arrays.
  return std::unexpected(TypeError(*v, name, "int64"));
}

Status ReadBool(const Json& object, std::string_view name, bool& out) {
  const Json* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return std::unexpected(TypeError(*v, name, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadStringMap(const Json& object, std::string_view name,
                     std::map<std::string, std::string>& out) {
  const Json* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return std::unexpected(TypeError(*v, name, "map[string]string"));
  // Filling a local map and moving it in only on success keeps out untouched on error; on success
  // the old contents are replaced, not merged.
  std::map<std::string, std::string> result;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null value inserts the key with an empty string.
      result[it.key()];
    } else if (it->is_string()) {
      result[it.key()] = it->get_ref<const std::string&>();
    } else {
      // The field path names the bad entry, such as "env.B".
      return std::unexpected(TypeError(*it, std::string(name) + "." + it.key(), "string"));
    }
  }
  out = std::move(result);
  return Ok();
}

Status ReadDateTime(const Json& object, std::string_view name, std::string& out) {
  const Json* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return std::unexpected(TypeError(*v, name, "date-time"));
  const std::string& text = v->get_ref<const std::string&>();
  if (!IsRFC3339(text)) {
    return MakeError("json: cannot unmarshal \"" + text + "\" into field " + std::string(name) +
                     " of type date-time: not an RFC 3339 date-time");
  }
  out = text;
  return Ok();
}

Result<const Json*> ReadObject(const Json& object, std::string_view name,
                               std::string_view type_name) {
  const Json* v = Present(object, name);
  // The returned pointer points into object and is valid only as long as object is.
  if (v != nullptr && !v->is_object()) return std::unexpected(TypeError(*v, name, type_name));
  return v;
}

Result<const Json*> ReadArray(const Json& object, std::string_view name,
                              std::string_view type_name) {
  const Json* v = Present(object, name);
  if (v != nullptr && !v->is_array()) return std::unexpected(TypeError(*v, name, type_name));
  return v;
}

bool IsRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // Digits(s, 0, 4, ...) and the size check run first, so the later s[k] reads stay in range; 20
  // is the 19-character date-time plus at least one zone character.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A '.' needs at least one digit after it, so "12:00:00.Z" fails; any number of digits is
    // allowed.
    if (i == start) return false;
  }
  const std::string_view zone = s.substr(i);
  // Only an upper-case "Z" is taken; otherwise the zone must be exactly "+hh:mm" or "-hh:mm", with
  // hours below 24 and minutes below 60.
  if (zone == "Z") return true;
  int zh, zm;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2, zh) &&
         zone[3] == ':' && Digits(zone, 4, 2, zm) && zh < 24 && zm < 60;
}

std::string EncodeHtmlSafe(const Json& value) {
  std::string text;
  try {
    // A compact dump (indent -1) keeps non-ASCII bytes raw and uses replace to turn invalid UTF-8
    // into U+FFFD; keys come out sorted because nlohmann::json keeps objects in a std::map.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";  // only allocation failure reaches here
  }
  // Outside strings a compact JSON text holds none of these characters, so a
  // plain scan over the whole text rewrites exactly the string contents.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the three bytes E2 80 A8 and E2 80 A9; i += 2 skips the two bytes
      // already written as the escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vornik::util::json
