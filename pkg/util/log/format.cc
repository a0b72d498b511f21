/*
 * Turns a Record into one output line. FormatJson gathers the caller's fields and the five fixed
 * keys into ranked items, sorts them by key and writes the first item of each name, using
 * AppendJsonValue for each variant alternative and the shared string quoting. FormatText writes
 * time, level and message first, then the sorted fields, quoting any value with characters outside
 * a small bare set. FormatTime, FunctionName and BaseName derive the fixed values from the
 * record's time and source_location.
 */
#include "pkg/util/log/format.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace vornik::log {
namespace {

using util::json::AppendUnicodeEscape;

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip text of a double in the style of JSON encoders: plain
// decimal for ordinary magnitudes, exponent form for tiny and huge ones.
void AppendDouble(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  // Exponent form is used below 1e-6 or from 1e21 up, zero excluded. With no precision given,
  // to_chars yields the shortest text that reads back to the same double; for example, 0.5 gives
  // "0.5".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Drops a leading zero from a negative exponent: "1e-07" becomes "1e-7". Positive exponents such
  // as "1e+21" are left as they are.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename T>
void AppendInt(std::string& out, T n) {
  // 24 bytes hold the decimal text of any 64-bit integer with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// HTML-significant characters can only occur inside strings of valid JSON, so
// escaping the bytes keeps the value valid.
void AppendRawJson(std::string& out, std::string_view text) {
  // An empty raw value would leave the key with nothing after the colon, so it is written as null.
  if (text.empty()) {
    out += "null";
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; all three bytes become one
      // escape.
      AppendUnicodeEscape(out, text[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

void AppendJsonValue(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities have no JSON number form, so they are written as strings.
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            AppendDouble(out, v);
          }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            AppendJsonString(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Json>) {
          AppendRawJson(out, v.text);
        } else {
          // Integers are written by to_chars directly, so 18446744073709551615 stays exact.
          AppendInt(out, v);
        }
      },
      value.storage());
}

// Plain text value: bare when it consists of "safe" characters only, else quoted.
void AppendTextValue(std::string& out, std::string_view s) {
  // An empty string passes all_of and is written bare, leaving nothing after the "=".
  bool bare = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
  if (bare) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become \x and two hex digits; for example, 0x01 gives \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\x";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Builds the text of a value for the plain line. Strings are raw, lists become "[a b]" with
// spaces, raw JSON is used as is, and everything else takes its JSON form, such as true or 0.5.
std::string TextOf(const Value& value) {
  std::string s;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          s = v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          s += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) s += ' ';
            s += v[i];
          }
          s += ']';
        } else if constexpr (std::is_same_v<T, Json>) {
          s = v.text;
        } else {
          AppendJsonValue(s, Value(v));
        }
      },
      value.storage());
  return s;
}

// These are the five names FormatJson writes itself; a field with one of them is moved to
// "fields.<name>".
constexpr std::string_view kFixedKeys[] = {"file", "func", "level", "msg", "time"};

bool IsFixedKey(std::string_view key) {
  return std::find(std::begin(kFixedKeys), std::end(kFixedKeys), key) != std::end(kFixedKeys);
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Floored to whole seconds, so 06:07:08.900 prints as 06:07:08.
  time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is the local offset east of UTC in seconds. For example, -12600 gives "-03:30", and
  // zero gives "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only a path of slashes reaches this unchanged; for example, "///" is trimmed to "/".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FunctionName(std::string_view pretty) {
  // Template bindings such as " [with T = ...]" are cut first, so their spaces and brackets never
  // reach the scan.
  if (size_t with = pretty.rfind(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  std::string out;
  size_t i = 0;
  const size_t n = pretty.size();
  // Appends a bracketed group starting at i (depth counted over <>, () and []).
  auto take_group = [&](bool keep) {
    int depth = 0;
    size_t start = i;
    do {
      char c = pretty[i];
      if (c == '<' || c == '(' || c == '[') ++depth;
      if (c == '>' || c == ')' || c == ']') --depth;
      ++i;
    } while (i < n && depth > 0);
    if (keep) out.append(pretty.substr(start, i - start));
  };
  while (i < n) {
    char c = pretty[i];
    if (c == ' ') {
      // A space outside brackets ends a return type or a specifier.
      out.clear();
      ++i;
    } else if (c == '(') {
      // A parameter list: drop it and the qualifiers up to the next scope.
      take_group(false);
      // Qualifiers before a nested "::" are skipped by jumping to it. "ns::W::F()
      // const::<lambda(int)>" continues at "::<lambda" and ends as "ns::W::F::<lambda>". With no
      // later scope, the scan stops.
      size_t scope = pretty.find("::", i);
      if (scope == std::string_view::npos) break;
      i = scope;
    } else if (c == '<') {
      // A lambda's brackets hold its parameter list, so only "<lambda>" is kept. Other template
      // arguments, such as "<int>", are copied whole.
      if (pretty.substr(i).starts_with("<lambda")) {
        out += "<lambda>";
        take_group(false);
      } else {
        take_group(true);
      }
    } else if (pretty.substr(i).starts_with("operator") && (out.empty() || out.back() == ':')) {
      // The operator's symbol or type may hold brackets and spaces.
      size_t end = i + 8;
      // For operator() the first "()" is the symbol, not the parameters. Otherwise everything up
      // to the parameter list is kept, as in "operator bool".
      if (pretty.substr(end).starts_with("()")) end += 2;
      while (end < n && pretty[end] != '(') ++end;
      out.append(pretty.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  // A signature that leaves nothing, such as "", falls back to the input.
  return out.empty() ? std::string(pretty) : out;
}

namespace {

struct Item {
  std::string_view key;
  int rank;  // fixed keys and renamed clashes win over plain fields of the same name
  const Value* value;
  std::string_view fixed;  // preformatted JSON value of a fixed key
};

}  // namespace

std::string FormatJson(const Record& record, FilePath path) {
  std::string time_text = FormatTime(record.time);
  std::string func = FunctionName(record.loc.function_name());
  std::string file(path == FilePath::kFull ? std::string_view(record.loc.file_name())
                                           : BaseName(record.loc.file_name()));
  file += ':';
  AppendInt(file, record.loc.line());

  // Reserved to the field count so push_back never reallocates. The items hold string_views into
  // these strings, and a reallocation that moves short strings would leave those views dangling.
  std::vector<std::string> renamed;
  renamed.reserve(record.fields.size());
  std::vector<Item> items;
  // The extra five slots are for the fixed keys appended below.
  items.reserve(record.fields.size() + 5);
  for (const auto& [key, value] : record.fields) {
    if (IsFixedKey(key)) {
      renamed.push_back("fields." + std::string(key));
      items.push_back({renamed.back(), 1, value, {}});
    } else {
      items.push_back({key, 0, value, {}});
    }
  }
  std::string level_json, msg_json, func_json, file_json, time_json;
  AppendJsonString(level_json, LevelText(record.level));
  AppendJsonString(msg_json, record.msg);
  AppendJsonString(func_json, func);
  AppendJsonString(file_json, file);
  AppendJsonString(time_json, time_text);
  items.push_back({"level", 2, nullptr, level_json});
  items.push_back({"msg", 2, nullptr, msg_json});
  items.push_back({"func", 2, nullptr, func_json});
  items.push_back({"file", 2, nullptr, file_json});
  items.push_back({"time", 2, nullptr, time_json});
  // Equal keys put the higher rank first, so the loop below keeps a fixed key over a renamed
  // field, and a renamed "fields.msg" over a plain field of that name.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.rank > b.rank;
  });

  std::string out;
  out.reserve(128 + 32 * items.size());
  out += '{';
  std::string_view prev;
  bool first = true;
  for (const Item& item : items) {
    if (!first && item.key == prev) continue;  // the higher rank came first
    if (!first) out += ',';
    first = false;
    prev = item.key;
    AppendJsonString(out, item.key);
    out += ':';
    if (item.value != nullptr) {
      AppendJsonValue(out, *item.value);
    } else {
      out += item.fixed;
    }
  }
  out += "}\n";
  return out;
}

std::string FormatText(const Record& record) {
  std::string out = "time=";
  AppendTextValue(out, FormatTime(record.time));
  out += " level=";
  out += LevelText(record.level);
  out += " msg=";
  AppendTextValue(out, record.msg);
  // Sorted on a copy because the record is const. The names are unique, so the order is fully
  // determined.
  auto fields = record.fields;
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    AppendTextValue(out, TextOf(*value));
  }
  out += '\n';
  return out;
}

}  // namespace vornik::log
