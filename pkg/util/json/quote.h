// JSON string quoting shared by every encoder we write by hand: safe inside
// HTML ("<", ">", "&" and U+2028/U+2029 escaped) and never failing (invalid
// UTF-8 becomes U+FFFD). Free of any JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornik::util::json {

// Appends `s` as a JSON string (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// Appends "\uXXXX" for a code point of the Basic Multilingual Plane.
void AppendUnicodeEscape(std::string& out, std::uint32_t cp);

}  // namespace vornik::util::json
