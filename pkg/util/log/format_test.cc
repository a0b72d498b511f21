/*
 * Checks the log formatting functions against fixed inputs. FunctionName and BaseName are run on
 * tables of signatures and paths, and FormatTime under several TZ settings. FormatJson is checked
 * for key order, renaming of fixed keys, escapes, raw JSON and number forms, and FormatText for
 * the plain line. JSON output is compared as exact text where order matters and parsed with
 * nlohmann::json where only values matter. A fixture pins the time zone to UTC and records the
 * source location used as every record's caller.
 */
#include "pkg/util/log/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/util/log/tz_for_test.h"

namespace vornik::log {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::ScopedTz;

// 2024-03-05T06:07:08Z
const system_clock::time_point kT{seconds(1709618828)};

// Each case exercises one branch of FunctionName. Spaces drop return types, "(" drops parameters
// and qualifiers, "<lambda" is shortened, operators keep their symbol and [with] bindings are cut.
TEST(FunctionNameTest, StripsReturnTypeParametersAndQualifiers) {
  struct Case {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"void vornik::worker::Worker::Fetch()", "vornik::worker::Worker::Fetch"},
      {"ns::W::W()", "ns::W::W"},
      {"ns::W::~W()", "ns::W::~W"},
      {"int main()", "main"},
      {"void ns::W::F(int, const char*) const", "ns::W::F"},
      {"std::vector<std::__cxx11::basic_string<char> > ns::W::G(std::map<int, int>&&)", "ns::W::G"},
      {"static T* ns::W::H(T) [with T = std::__cxx11::basic_string<char>]", "ns::W::H"},
      {"ns::W::F() const::<lambda(int)>", "ns::W::F::<lambda>"},
      {"void ns::W::F()::<lambda()>::<lambda()>", "ns::W::F::<lambda>::<lambda>"},
      {"bool ns::W::operator<(const ns::W&) const", "ns::W::operator<"},
      {"void ns::W::operator()()", "ns::W::operator()"},
      {"ns::W::operator bool() const", "ns::W::operator bool"},
      {"void ns::Box<int>::Put(int)", "ns::Box<int>::Put"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(FunctionName(c.pretty), c.want);
  }
}

// Uses the compiler's own function_name, so the expected text follows its spelling of the
// anonymous namespace and the gtest body method.
TEST(FunctionNameTest, RealCallerOfThisCompiler) {
  auto loc = std::source_location::current();
  EXPECT_EQ(FunctionName(loc.function_name()),
            "vornik::log::{anonymous}::FunctionNameTest_RealCallerOfThisCompiler_Test::TestBody");
}

TEST(BaseNameTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/src/pkg/worker/worker.cc", "worker.cc"},
      {"worker.cc", "worker.cc"},
      {"a/b/", "b"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.want);
  }
}

TEST(FormatTimeTest, LocalTimeWithNumericOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:08Z"},
      {"CST-8", "2024-03-05T14:07:08+08:00"},
      {"NST3:30", "2024-03-05T02:37:08-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    // The 900 ms are floored away. The NST3:30 case expects a negative offset that includes
    // minutes.
    EXPECT_EQ(FormatTime(kT + std::chrono::milliseconds(900)), c.want);
  }
}

class FormatJsonTest : public ::testing::Test {
 protected:
  ScopedTz tz_{"UTC0"};
  // Captured in a default member initializer, so function_name reports the fixture's constructor,
  // which the expected "func" value reflects.
  std::source_location loc_ = std::source_location::current();
};

TEST_F(FormatJsonTest, SortedKeysCallerAndFields) {
  // The uint64 maximum checks that integers are written exactly, and kWarn checks the "warning"
  // spelling.
  Value stage("fetch"), n(-3), big(uint64_t{18446744073709551615u}), ok(true), ratio(0.5),
      list(std::vector<std::string>{"a", "b"});
  Record r{kT,
           Level::kWarn,
           "hello",
           loc_,
           {{"stage", &stage},
            {"n", &n},
            {"big", &big},
            {"ok", &ok},
            {"ratio", &ratio},
            {"list", &list}}};
  std::string line = FormatJson(r, FilePath::kBase);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The expected text has keys in byte order, the base file name with the line of loc_, and the
  // time in UTC.
  std::string want = std::string("{\"big\":18446744073709551615,\"file\":\"format_test.cc:") +
                     std::to_string(loc_.line()) +
                     "\",\"func\":\"vornik::log::{anonymous}::FormatJsonTest::FormatJsonTest\"," +
                     "\"level\":\"warning\",\"list\":[\"a\",\"b\"],\"msg\":\"hello\",\"n\":-3," +
                     "\"ok\":true,\"ratio\":0.5,\"stage\":\"fetch\"," +
                     "\"time\":\"2024-03-05T06:07:08Z\"}\n";
  EXPECT_EQ(line, want);

  std::string full = FormatJson(r, FilePath::kFull);
  auto j = nlohmann::json::parse(full);
  EXPECT_EQ(j["file"], std::string(loc_.file_name()) + ":" + std::to_string(loc_.line()));
  // With kFull the file is whatever path the compiler recorded, so the test only checks that it
  // differs from the base name.
  EXPECT_NE(std::string(loc_.file_name()), "format_test.cc");
}

TEST_F(FormatJsonTest, FieldsNamedLikeFixedKeysAreRenamed) {
  Value a("mine"), b("t"), c("other");
  // A field already named "fields.level" has no clash, so it keeps its name while msg and time are
  // moved aside.
  Record r{kT, Level::kInfo, "real", loc_, {{"msg", &a}, {"time", &b}, {"fields.level", &c}}};
  auto j = nlohmann::json::parse(FormatJson(r, FilePath::kBase));
  EXPECT_EQ(j["msg"], "real");
  EXPECT_EQ(j["fields.msg"], "mine");
  EXPECT_EQ(j["fields.time"], "t");
  EXPECT_EQ(j["fields.level"], "other");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["time"], "2024-03-05T06:07:08Z");
}

TEST_F(FormatJsonTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\ \x01", R"("tab\tnl\ncr\r\\ \u0001")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"overlong\xc0\xaf surrogate\xed\xa0\x80",
       R"("overlong\ufffd\ufffd surrogate\ufffd\ufffd\ufffd")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
  };
  // The invalid cases count one replacement per bad byte. "\xff\xc3" ends in a truncated lead, the
  // overlong C0 AF gives two, and the surrogate ED A0 80 gives three because A0 exceeds ED's
  // second-byte limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(FormatJsonTest, RawJsonAndNumbers) {
  Value raw(Json{R"({"script":"a<b && c>d","n":1})"}), empty(Json{}), tiny(1e-7), huge(1e21),
      nan(std::nan(""));
  Record r{kT,
           Level::kDebug,
           "m",
           loc_,
           {{"request", &raw}, {"empty", &empty}, {"tiny", &tiny}, {"huge", &huge}, {"nan", &nan}}};
  std::string line = FormatJson(r, FilePath::kBase);
  // The raw value's bytes are escaped even inside its string, yet the line still parses back to
  // the same script text.
  EXPECT_NE(line.find(R"("request":{"script":"a\u003cb \u0026\u0026 c\u003ed","n":1})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("empty":null)"), std::string::npos) << line;
  // 1e-7 is below the 1e-6 threshold and loses its exponent's leading zero. 1e21 is the smallest
  // magnitude written with an exponent.
  EXPECT_NE(line.find(R"("tiny":1e-7)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("huge":1e+21)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("nan":"NaN")"), std::string::npos) << line;
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["request"]["script"], "a<b && c>d");
}

TEST_F(FormatJsonTest, PlainTextLine) {
  Value stage("worker"), text("two words"), n(7);
  Record r{
      kT, Level::kError, "register failed: x", loc_, {{"stage", &stage}, {"b", &text}, {"a", &n}}};
  // The time is quoted because ':' is outside the bare set. Fields come sorted a, b, stage, and
  // only "two words" needs quotes among them.
  EXPECT_EQ(FormatText(r),
            "time=\"2024-03-05T06:07:08Z\" level=error msg=\"register failed: x\" a=7 "
            "b=\"two words\" stage=worker\n");
}

}  // namespace
}  // namespace vornik::log
