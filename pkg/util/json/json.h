// Strict typed decoding of JSON documents received from the assist server, and
// the encoding of the documents we send. Decoding follows the rules of Go's
// encoding/json, which the server side is written against: member names match
// case-insensitively (an exact match preferred), a missing member or null
// leaves the field as it was, and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util::json {

using Json = nlohmann::json;

// Documents nested deeper than this (arrays and objects) are refused.
inline constexpr int kMaxDepth = 1000;

// Parses one complete JSON text. Refuses trailing content, documents nested
// deeper than kMaxDepth (without recursing on the way), and reports syntax
// errors with their position. Bytes that are not valid UTF-8 are read as
// U+FFFD. Linear in the size of the text.
Result<Json> Parse(std::string_view text);

// The member `name` of `object`: the member spelled exactly so if there is
// one, else the first (in key order) whose name equals it ignoring ASCII case.
// nullptr when there is none or `object` is not an object.
const Json* FindMember(const Json& object, std::string_view name);

// Null is accepted (nothing to decode); anything but an object is an error
// naming `type_name`.
Status ExpectObject(const Json& value, std::string_view type_name);

// Typed readers of the member `name` of `object`. A missing member or a null
// leaves `out` untouched and succeeds. A value of another type is an error
// such as "json: cannot unmarshal number 1.5 into field timeout of type int64";
// `out` is then untouched too.
Status ReadString(const Json& object, std::string_view name, std::string& out);
// Integers only: a fraction or an exponent (1.5, 1e3) or a value outside the
// signed 64-bit range is an error.
Status ReadInt64(const Json& object, std::string_view name, std::int64_t& out);
Status ReadBool(const Json& object, std::string_view name, bool& out);
// An object whose values are strings (a null value reads as ""). Replaces `out`.
Status ReadStringMap(const Json& object, std::string_view name,
                     std::map<std::string, std::string>& out);
// A string holding an RFC 3339 date-time ("2024-03-01T12:00:00Z",
// fractional seconds and a ±hh:mm offset allowed); stored as its text.
Status ReadDateTime(const Json& object, std::string_view name, std::string& out);
// The member as an object (nullptr for missing or null), else an error naming
// `type_name`. For nested records.
Result<const Json*> ReadObject(const Json& object, std::string_view name,
                               std::string_view type_name);
// The member as an array (nullptr for missing or null), else an error.
Result<const Json*> ReadArray(const Json& object, std::string_view name,
                              std::string_view type_name);

// Whether text is an RFC 3339 date-time with a valid calendar date and time.
bool IsRFC3339(std::string_view text);

// "json: cannot unmarshal <kind> into field <field> of type <type>", where
// kind is "number <value>", "string", "bool", "array" or "object".
Error TypeError(const Json& value, std::string_view field, std::string_view type);

// Compact text with keys sorted, "<", ">" and "&" written as \u003c, \u003e,
// \u0026 and U+2028/U+2029 as \u2028/\u2029 (safe inside HTML), invalid UTF-8
// replaced by U+FFFD. Never throws.
std::string EncodeHtmlSafe(const Json& value);

}  // namespace vornik::util::json
