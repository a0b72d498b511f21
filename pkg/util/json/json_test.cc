/*
 * Tests for the JSON utilities: what Parse accepts and refuses (depth limit included), the lookup
 * order of FindMember, each typed reader, RFC 3339 checks and HTML-safe encoding. Reader tests run
 * through RunReadCases, which starts every case from the same value and, on failure, checks that
 * the value was not changed.
 */
#include "pkg/util/json/json.h"

#include <gtest/gtest.h>

#include "pkg/util/testing/testing.h"

namespace vornik::util::json {
namespace {

// Records a failure but still returns a null Json, so the calling test keeps running.
Json MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : Json();
}

TEST(ParseTest, Accepted) {
  // Covers surrounding whitespace, a repeated key where the last value wins, escaped surrogate
  // pairs, invalid raw bytes, and the largest unsigned 64-bit value staying exact.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // text, compact form of what was read
      {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
      {" \n\t{ \"a\" : -2 } \n", R"({"a":-2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last duplicate wins
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},                                                           // invalid byte -> U+FFFD
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"18446744073709551615", "18446744073709551615"},
      {"null", "null"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MustParse(text).dump(), want);
  }
}

TEST(ParseTest, Refused) {
  // Each refusal must start with "json: " and contain the given fragment. The 100000-deep cases
  // have no closing brackets, so they show the depth check stops the parse long before the end of
  // input is reached.
  const std::pair<std::string, std::string_view> cases[] = {
      // text, part of the error
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{\"a\":1", "unexpected end of input"},
      {"{\"a\":1} x", "expected end of input"},
      {"[1,]", "syntax error"},
      {"{'a':1}", "syntax error"},
      {"tru", "invalid literal"},
      {"01", "expected end of input"},
      {"\"\\ud800\"", "surrogate"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "exceeded max depth"},
      {std::string(100000, '['), "exceeded max depth"},
      {[] {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
         return deep;
       }(),
       "exceeded max depth"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
  // The limit itself is fine.
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

TEST(FindMemberTest, ExactMatchPreferredThenFirstCaseInsensitive) {
  // With the keys sorted as "CODE", "Code", "Other", "code" and so on, every exact spelling finds
  // its own member and other spellings find "CODE".
  const Json doc = MustParse(R"({"Code":1,"code":2,"CODE":3,"Other":4,"ünï":5})");
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"code", 2},        {"Code", 1},  {"CODE", 3}, {"cOdE", 3},  // "CODE" sorts first
      {"other", 4},       {"OTHER", 4}, {"ünï", 5},  {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const Json* got = FindMember(doc, name);
    if (!want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->get<int>(), *want);
    }
  }
  // A non-object never matches, even with a name that looks like an index.
  EXPECT_EQ(FindMember(MustParse("[1]"), "0"), nullptr);
}

// One reader call against a document: what it left in its output or the error.
struct ReadCase {
  std::string_view doc;
  std::string_view want;  // value after the call, or the error text
  bool ok = true;
};

// Each case starts from a copy of initial. On success it compares show(out) with want; on failure
// it compares the error text and checks that show(out) still equals show(initial).
template <typename T, typename Reader, typename Show>
void RunReadCases(const std::vector<ReadCase>& cases, Reader read, T initial, Show show) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.doc);
    T out = initial;
    auto status = read(MustParse(c.doc), out);
    if (c.ok) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(show(out), c.want);
    } else {
      ASSERT_FALSE(status.has_value()) << show(out);
      EXPECT_EQ(status.error().message(), c.want);
      EXPECT_EQ(show(out), show(initial)) << "output changed on error";
    }
  }
}

TEST(ReadersTest, Int64) {
  // 1e3 and 1.0 are floats and fail; 9223372036854775808 is unsigned and one past INT64_MAX;
  // -9223372036854775808 is stored signed and reads fine.
  RunReadCases<std::int64_t>(
      {
          {R"({"timeout":30})", "30"},
          {R"({"Timeout":-7})", "-7"},
          {R"({})", "99"},  // missing: untouched
          {R"({"timeout":null})", "99"},
          {R"({"timeout":9223372036854775807})", "9223372036854775807"},
          {R"({"timeout":-9223372036854775808})", "-9223372036854775808"},
          {R"({"timeout":1.5})",
           "json: cannot unmarshal number 1.5 into field timeout of type int64", false},
          {R"({"timeout":1e3})",
           "json: cannot unmarshal number 1000.0 into field timeout of type int64", false},
          {R"({"timeout":1.0})",
           "json: cannot unmarshal number 1.0 into field timeout of type int64", false},
          {R"({"timeout":9223372036854775808})",
           "json: cannot unmarshal number 9223372036854775808 into field timeout of type int64",
           false},
          {R"({"timeout":"30"})", "json: cannot unmarshal string into field timeout of type int64",
           false},
          {R"({"timeout":true})", "json: cannot unmarshal bool into field timeout of type int64",
           false},
          {R"({"timeout":[1]})", "json: cannot unmarshal array into field timeout of type int64",
           false},
      },
      [](const Json& doc, std::int64_t& out) { return ReadInt64(doc, "timeout", out); },
      std::int64_t{99}, [](std::int64_t v) { return std::to_string(v); });
}

TEST(ReadersTest, StringBoolAndMap) {
  // "NAME" matches case-insensitively; "old" surviving a null shows the output was left alone.
  RunReadCases<std::string>(
      {
          {R"({"name":"x"})", "x"},
          {R"({"NAME":""})", ""},
          {R"({"name":null})", "old"},
          {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string",
           false},
          {R"({"name":{}})", "json: cannot unmarshal object into field name of type string", false},
      },
      [](const Json& doc, std::string& out) { return ReadString(doc, "name", out); },
      std::string("old"), [](const std::string& v) { return v; });

  // The initial value is true, so reading false proves a write happened and a null leaves true.
  RunReadCases<bool>(
      {
          {R"({"on":false})", "false"},
          {R"({"on":null})", "true"},
          {R"({"on":"true"})", "json: cannot unmarshal string into field on of type bool", false},
          {R"({"on":1})", "json: cannot unmarshal number 1 into field on of type bool", false},
      },
      [](const Json& doc, bool& out) { return ReadBool(doc, "on", out); }, true,
      [](bool v) { return std::string(v ? "true" : "false"); });

  using Map = std::map<std::string, std::string>;
  // Output is shown in key order; a null entry becomes "A=", a null map keeps "old=1;", and a bad
  // entry reports "env.B" and leaves the old map in place.
  RunReadCases<Map>(
      {
          {R"({"env":{"B":"2","A":"1"}})", "A=1;B=2;"},
          {R"({"env":{"A":null}})", "A=;"},
          {R"({"env":{}})", ""},
          {R"({"env":null})", "old=1;"},
          {R"({"env":{"A":"1","B":2}})",
           "json: cannot unmarshal number 2 into field env.B of type string", false},
          {R"({"env":["A"]})",
           "json: cannot unmarshal array into field env of type map[string]string", false},
      },
      [](const Json& doc, Map& out) { return ReadStringMap(doc, "env", out); }, Map{{"old", "1"}},
      [](const Map& m) {
        std::string s;
        for (const auto& [k, v] : m) s += k + "=" + v + ";";
        return s;
      });
}

TEST(ReadersTest, ObjectsArraysAndTopLevel) {
  const Json doc = MustParse(R"({"data":{"id":"a"},"list":[1],"n":3,"nil":null})");
  // "DATA" finds "data" through the case-insensitive fallback.
  auto data = ReadObject(doc, "DATA", "registerMsg");
  ASSERT_OK(data);
  ASSERT_NE(*data, nullptr);
  EXPECT_EQ((**data)["id"], "a");
  auto missing = ReadObject(doc, "nil", "registerMsg");
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, nullptr);
  auto wrong = ReadObject(doc, "list", "registerMsg");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal array into field list of type registerMsg");
  auto list = ReadArray(doc, "list", "[]int64");
  ASSERT_OK(list);
  ASSERT_NE(*list, nullptr);
  EXPECT_FALSE(ReadArray(doc, "n", "[]int64").has_value());

  EXPECT_OK(ExpectObject(doc, "PollResponse"));
  // Json() is null, which ExpectObject accepts.
  EXPECT_OK(ExpectObject(Json(), "PollResponse"));
  auto top = ExpectObject(MustParse("[1]"), "PollResponse");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message(), "json: cannot unmarshal array into value of type PollResponse");
}

TEST(DateTimeTest, Rfc3339) {
  // Covers leap-year days, month and time ranges, a required 'T' and zone, an upper-case 'Z', a
  // fraction that needs digits, offsets that need a colon, and a four-digit year with two-digit
  // fields.
  const std::pair<std::string_view, bool> cases[] = {
      {"2024-03-01T12:00:00Z", true},      {"2024-03-01T12:00:00.123456789Z", true},
      {"2024-03-01T12:00:00+08:00", true}, {"2024-03-01T12:00:00.5-05:30", true},
      {"2024-02-29T23:59:59Z", true},      {"2023-02-29T00:00:00Z", false},  // not a leap year
      {"2024-04-31T00:00:00Z", false},     {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},     {"2024-03-01T24:00:00Z", false},
      {"2024-03-01T12:60:00Z", false},     {"2024-03-01T12:00:60Z", false},
      {"2024-03-01 12:00:00Z", false},     {"2024-03-01T12:00:00", false},
      {"2024-03-01T12:00:00z", false},     {"2024-03-01T12:00:00.Z", false},
      {"2024-03-01T12:00:00+0800", false}, {"2024-03-01T12:00:00+24:00", false},
      {"2024-3-01T12:00:00Z", false},      {"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsRFC3339(text), want);
  }
  std::string out = "old";
  EXPECT_OK(ReadDateTime(MustParse(R"({"at":"2024-03-01T12:00:00Z"})"), "at", out));
  EXPECT_EQ(out, "2024-03-01T12:00:00Z");
  auto bad = ReadDateTime(MustParse(R"({"at":"yesterday"})"), "at", out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal \"yesterday\" into field at of type date-time: not an RFC "
            "3339 date-time");
  // After a failed read, out still holds the last value a read succeeded with.
  EXPECT_FALSE(ReadDateTime(MustParse(R"({"at":1})"), "at", out).has_value());
  EXPECT_EQ(out, "2024-03-01T12:00:00Z");
}

TEST(EncodeHtmlSafeTest, Table) {
  // Keys sorted, HTML characters and line separators escaped, valid non-ASCII bytes kept raw,
  // normal JSON escapes kept, invalid UTF-8 replaced, a '<' inside a key escaped too, and null
  // written as "null".
  const std::pair<Json, std::string_view> cases[] = {
      {Json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {Json("<script>&</script>"), R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {Json("line\xE2\x80\xA8para\xE2\x80\xA9"), R"("line\u2028para\u2029")"},
      {Json("\xC3\xA9"), "\"\xC3\xA9\""},
      {Json("tab\t\"q\"\\"), R"("tab\t\"q\"\\")"},
      {Json("bad\xFFutf8"), "\"bad\xEF\xBF\xBDutf8\""},
      {Json{{"k<", Json::array({1, nullptr, true})}}, R"({"k\u003c":[1,null,true]})"},
      {Json(), "null"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(EncodeHtmlSafe(value), want);
  }
}

}  // namespace
}  // namespace vornik::util::json
