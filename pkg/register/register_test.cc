/*
 * Checks that the register answer decoder reads ids and messages, ignores key case and extra
 * members, and refuses malformed bodies.
 */
#include "pkg/register/register.h"

#include <gtest/gtest.h>

namespace vornik::reg {
namespace {

TEST(RegisterResponseTest, DecodesIdentityAndTolerantShapes) {
  struct Case {
    std::string body;
    std::int64_t code;
    std::string id, instance, message;
  } cases[] = {
      {R"({"code":0,"data":{"id":"A","instanceId":"I"}})", 0, "A", "I", ""},
      {R"({"Code":1,"Message":"bad sign"})", 1, "", "", "bad sign"},
      {R"({"data":{"ID":"A","instanceid":"I","extra":true}})", 0, "A", "I", ""},
      {"{}", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeRegisterResponse(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Data.ID, c.id);
    EXPECT_EQ(r->Data.InstanceID, c.instance);
    EXPECT_EQ(r->Message, c.message);
  }
  // HTML, a quoted number for "code", an array for "data" and an empty body are each refused
  // rather than read as a default answer.
  for (const char* bad : {"<html>", R"({"code":"0"})", R"({"data":[]})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRegisterResponse(bad).has_value());
  }
}

}  // namespace
}  // namespace vornik::reg
