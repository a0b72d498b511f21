// Formatting of one log record: the JSON line written after set-up and the
// plain text line written before it. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/json/quote.h"
#include "pkg/util/log/log.h"

namespace vornik::log {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view msg;
  std::source_location loc;
  // Fields in any order, names unique.
  std::vector<std::pair<std::string_view, const Value*>> fields;
};

// How the "file" key is written in a JSON line.
enum class FilePath { kFull, kBase };

// One JSON object and a line break. Keys in ascending byte order; fields
// named like a fixed key go under "fields.<name>"; "<", ">", "&", U+2028 and
// U+2029 are written as \u escapes and invalid UTF-8 as U+FFFD.
std::string FormatJson(const Record& record, FilePath path);

// `time="..." level=info msg="..." key=value ...` and a line break, fields
// sorted; no caller keys.
std::string FormatText(const Record& record);

// RFC 3339 local time to the second with numeric offset, "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The qualified function name from a compiler's pretty signature: return
// type, parameter lists, qualifiers and template bindings removed
// ("void ns::W::F(int) const" -> "ns::W::F", lambdas end in "::<lambda>").
std::string FunctionName(std::string_view pretty);

// The part after the last "/" once trailing "/" are removed; "" gives "." and
// "/" gives "/".
std::string_view BaseName(std::string_view path);

// Appends `s` as a JSON string (quotes included) to `out`.
using util::json::AppendJsonString;

}  // namespace vornik::log
