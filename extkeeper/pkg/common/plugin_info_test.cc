/*
 * Tests the plugin record codec. Decoding is tested for every key, for letter-case key matching,
 * duplicates and nulls, and for the exact error texts of wrong types and bad syntax. Encoding is
 * tested for key order, left-out fields and escaping. Round trips back through the decoder are
 * tested as well.
 */
#include "extkeeper/pkg/common/plugin_info.h"

#include <gtest/gtest.h>

#include "pkg/util/testing/testing.h"

namespace vornik::extkeeper {
namespace {

TEST(DecodePluginInfo, ReadsEveryKey) {
  // config lists B before A and logAge is negative; the decoded table is sorted anyway, and
  // negative integers are accepted.
  auto info = DecodePluginInfo(R"({
    "id": "p-1", "name": "monitor", "version": "1.2.0", "os": "linux", "arch": "amd64",
    "type": "agent", "description": "d", "md5": "abc", "url": "http://x/a.zip",
    "timeout": 30, "config": {"B": "2", "A": "1"}, "crontab": "0 * * * * *", "run": "run.sh",
    "preinstall": "true", "autoUpdateCrontab": "@daily", "logDir": "/var/log/m",
    "logLevel": "debug", "logSize": 10, "logAge": -7, "Config": "kept"})");
  ASSERT_OK(info);
  PluginInfo want{.ID = "p-1",
                  .Name = "monitor",
                  .Version = "1.2.0",
                  .OS = "linux",
                  .Arch = "amd64",
                  .PluginType = "agent",
                  .Description = "d",
                  .DownloadMD5 = "abc",
                  .DownloadUrl = "http://x/a.zip",
                  .Timeout = 30,
                  .Env = EnvTable{{"A", "1"}, {"B", "2"}},
                  .Crontab = "0 * * * * *",
                  .Run = "run.sh",
                  .Preinstall = "true",
                  .AutoUpdateCrontab = "@daily",
                  .LogDir = "/var/log/m",
                  .LogLevel = "debug",
                  .LogSize = 10,
                  .LogAge = -7,
                  .Config = "kept"};
  EXPECT_EQ(*info, want);
}

TEST(DecodePluginInfo, KeyMatchingAndDefaults) {
  struct Case {
    const char* json;
    PluginInfo want;
  };
  // "extra":1.5 is accepted because unknown keys are not type-checked. "-0" reads as 0, which
  // leaves timeout at its default. 9223372036854775807 is the largest accepted value.
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"NAME":"a","TimeOut":5,"LOGDIR":"l"})", {.Name = "a", .Timeout = 5, .LogDir = "l"}},
      // Later keys win, whatever their letter case.
      {R"({"name":"a","Name":"b"})", {.Name = "b"}},
      // "config" is the table; "Config" the stored text; other cases fold to the table.
      {R"({"config":{"k":"v"},"Config":"t"})", {.Env = EnvTable{{"k", "v"}}, .Config = "t"}},
      {R"({"CONFIG":{"k":"v"}})", {.Env = EnvTable{{"k", "v"}}}},
      {R"({"config":{}})", {.Env = EnvTable{}}},
      {R"({"config":{"k":"v"},"config":null})", {}},
      {R"({"config":{"k":null}})", {.Env = EnvTable{{"k", ""}}}},
      {R"({"name":null,"timeout":null})", {}},
      {R"({"unknown":[1,{"x":2}],"extra":1.5,"name":"n"})", {.Name = "n"}},
      {R"({"timeout":-0,"logSize":9223372036854775807})", {.LogSize = INT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = DecodePluginInfo(c.json);
    ASSERT_OK(info);
    EXPECT_EQ(*info, c.want);
  }
}

TEST(DecodePluginInfo, RejectsWrongTypesAndBadSyntax) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Cases with a null error only have to fail. 1e3 fails although it is a whole number, because it
  // is parsed as a float. 9223372036854775808 is one past the int64 range.
  const Case cases[] = {
      {R"({"timeout":1.5})",
       "json: cannot unmarshal number 1.5 into field PluginInfo.timeout of type int64"},
      {R"({"logSize":1e3})", nullptr},
      {R"({"logAge":9223372036854775808})", nullptr},
      {R"({"timeout":"5"})",
       "json: cannot unmarshal string into field PluginInfo.timeout of type int64"},
      {R"({"name":5})",
       "json: cannot unmarshal number 5 into field PluginInfo.name of type string"},
      {R"({"config":"a=b"})", nullptr},
      {R"({"config":{"a":1}})", nullptr},
      {R"({"config":["a"]})", nullptr},
      {R"([])", "json: cannot unmarshal array into value of type PluginInfo"},
      {"", "unexpected end of JSON input"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":"a"} x)", nullptr},
      {R"({name:"a"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = DecodePluginInfo(c.json);
    ASSERT_FALSE(info.has_value());
    // Every failure must carry some message, even where its exact text is not pinned.
    EXPECT_FALSE(info.error().message().empty());
    if (c.error != nullptr) {
      EXPECT_EQ(info.error().message(), c.error);
    }
  }
}

TEST(DecodePluginInfo, DeepNestingIsAnErrorNotACrash) {
  // The nesting sits under an unknown key, which is still parsed, so the depth guard is reached at
  // twice its limit.
  std::string deep = R"({"unknown":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(DecodePluginInfo(deep).has_value());
}

TEST(DecodePluginInfoList, ReadsTheCatalogueAnswer) {
  // "Code" is matched by folding. The null element becomes a default record and still takes a
  // slot.
  auto list = DecodePluginInfoList(
      R"({"Code":0,"message":"ok","data":[{"name":"a"},null,{"name":"b","timeout":3}]})");
  ASSERT_OK(list);
  EXPECT_EQ(list->Code, 0);
  EXPECT_EQ(list->Message, "ok");
  ASSERT_EQ(list->Data.size(), 3u);
  EXPECT_EQ(list->Data[0].Name, "a");
  EXPECT_EQ(list->Data[1], PluginInfo{});
  EXPECT_EQ(list->Data[2].Timeout, 3);

  auto empty = DecodePluginInfoList(R"({"code":7,"data":null})");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Code, 7);
  EXPECT_TRUE(empty->Data.empty());

  // A data object, a float inside an element and a string element each fail the whole list.
  EXPECT_FALSE(DecodePluginInfoList(R"({"data":{}})").has_value());
  EXPECT_FALSE(DecodePluginInfoList(R"({"data":[{"timeout":0.5}]})").has_value());
  EXPECT_FALSE(DecodePluginInfoList(R"({"data":["x"]})").has_value());
}

TEST(EncodePluginInfo, FieldOrderOmissionAndConfigAlwaysWritten) {
  EXPECT_EQ(EncodePluginInfo({}), R"({"Config":""})");
  // An empty table is left out, like an absent one.
  EXPECT_EQ(EncodePluginInfo({.Env = EnvTable{}}), R"({"Config":""})");
  // The environment names are given out of order and come out sorted, and Timeout -1 is written
  // because only zero is left out.
  PluginInfo info{.ID = "i",
                  .Name = "n",
                  .Timeout = -1,
                  .Env = EnvTable{{"b", "2"}, {"a", "1"}},
                  .Preinstall = "false",
                  .LogAge = 3,
                  .Config = "{}"};
  EXPECT_EQ(EncodePluginInfo(info),
            R"({"id":"i","name":"n","timeout":-1,"config":{"a":"1","b":"2"},)"
            R"("preinstall":"false","logAge":3,"Config":"{}"})");
}

TEST(EncodePluginInfo, RoundTripsThroughDecode) {
  PluginInfo info{.ID = "x",
                  .Version = "2",
                  .Description = std::string(5000, 'd'),
                  .Env = EnvTable{{"K", "<v&>"}},
                  .LogSize = 1 << 20,
                  .Config = "c"};
  // The table is non-empty and Config is set, so nothing is lost on the way back. "<v&>" is
  // escaped on output and restored by the decoder.
  auto back = DecodePluginInfo(EncodePluginInfo(info));
  ASSERT_OK(back);
  EXPECT_EQ(*back, info);
}

TEST(EncodeEnv, StoredForm) {
  struct Case {
    std::optional<EnvTable> env;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {EnvTable{}, "{}"},
      {EnvTable{{"b", "1"}, {"B", "2"}, {"a b", ""}}, R"({"B":"2","a b":"","b":"1"})"},
      {EnvTable{{"k", "a<b>&c"}}, R"({"k":"a\u003cb\u003e\u0026c"})"},
      {EnvTable{{"k", "\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9"}},
       "{\"k\":\"\\u2028|\\u2029|\xc3\xa9\"}"},
      {EnvTable{{"k", "q\"\\\n\t\x01"}}, R"({"k":"q\"\\\n\t\u0001"})"},
      {EnvTable{{"k", "bad\xff\xc0\x80"}}, R"({"k":"bad\ufffd\ufffd\ufffd"})"},
      // Byte order, not code point collation: 'Z' < 'a' < U+00E9.
      {EnvTable{{"\xc3\xa9", "1"}, {"a", "2"}, {"Z", "3"}},
       "{\"Z\":\"3\",\"a\":\"2\",\"\xc3\xa9\":\"1\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeEnv(c.env), c.text);
    // Invalid UTF-8 is not preserved; everything else reads back as written.
    if (c.text.find("ufffd") == std::string::npos) {
      EXPECT_EQ(DecodeEnv(c.text), c.env);
    }
  }
}

TEST(DecodeEnv, AnythingButAnObjectOfStringsIsAbsent) {
  // The inputs cover an empty text, null, a broken literal, a truncated object, an array, a
  // string, a number and a non-string value.
  for (const char* text : {"", "null", "nul", "{", "[]", "\"x\"", "5", R"({"a":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeEnv(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vornik::extkeeper
