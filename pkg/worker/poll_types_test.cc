#include "pkg/worker/poll_types.h"

#include <gtest/gtest.h>

#include <string>

namespace vornik::worker {
namespace {

TEST(PollRequestTest, EncodesKeysInOrderWithEmptyTasksAndNullPlugins) {
  PollRequest req;
  req.Instance = {"i-1", "a-1", "host", "Ubuntu"};
  req.Helper = {"v2.1.0"};
  EXPECT_EQ(EncodePollRequest(req),
            R"({"instance":{"id":"i-1","assistId":"a-1","hostname":"host","os":"Ubuntu"},)"
            R"("helper":{"version":"v2.1.0"},"tasks":[],"plugins":null})");
}

TEST(PollRequestTest, EncodesTasksAndPluginsWithOptionalResults) {
  PollRequest req;
  PollTask t;
  t.ID = "t1";
  t.Name = "n";
  t.Log = "50% <done>";
  t.Result = "SUCCESS";
  t.Status = "DONE";
  req.Tasks.push_back(t);
  PollPlugin p;
  p.ID = "p1";
  p.Name = "demo";
  p.Version = "1.0";
  p.Check = PluginData{1, "", "exit status 1"};
  req.Plugins = std::vector<PollPlugin>{p};
  std::string got = EncodePollRequest(req);
  EXPECT_NE(got.find(R"("tasks":[{"id":"t1","name":"n","timeSpan":0,"log":"50% <done>",)"
                     R"("result":"SUCCESS","code":0,"status":"DONE"}])"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("plugins":[{"id":"p1","name":"demo","version":"1.0",)"
                     R"("check":{"code":1,"data":"","message":"exit status 1"}}])"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("\"run\""), std::string::npos);
}

TEST(PollResponseTest, AcceptsWellFormedAnswers) {
  struct Case {
    std::string name, body;
    std::int64_t code;
    std::size_t tasks;
  } cases[] = {
      {"empty object", "{}", 0, 0},
      {"null", "null", 0, 0},
      {"null tasks", R"({"code":0,"data":{"tasks":null}})", 0, 0},
      {"refusal", R"({"code":1,"message":"x"})", 1, 0},
      {"unknown keys", R"({"code":0,"extra":[1,2],"data":{"tasks":[{"zzz":1}]}})", 0, 1},
      {"two tasks",
       R"({"code":0,"data":{"tasks":[{"id":"1","type":"BASH","timeout":5,)"
       R"("create_time":"2026-01-02T03:04:05.123+08:00","update_time":null},{"id":"2"}]}})",
       0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = DecodePollResponse(c.body);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Code, c.code);
    EXPECT_EQ(resp->Data.Tasks.size(), c.tasks);
  }
}

TEST(PollResponseTest, MatchesKeysWithoutRegardToCase) {
  auto resp = DecodePollResponse(
      R"({"CODE":0,"Data":{"TASKS":[{"assistid":"A","INSTANCE_ID":"I","Type":"BASH",)"
      R"("scripts":{"username":"u"},"TimeOut":7}]}})");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->Data.Tasks.size(), 1u);
  const auto& t = resp->Data.Tasks[0];
  EXPECT_EQ(t.AssistID, "A");
  EXPECT_EQ(t.InstanceID, "I");
  EXPECT_EQ(t.TaskType, "BASH");
  EXPECT_EQ(t.Timeout, 7);
  ASSERT_TRUE(t.Scripts.has_value());
  EXPECT_EQ(t.Scripts->at("username"), "u");
}

TEST(PollResponseTest, RefusesTheWholeAnswerOnAnyWronglyTypedValue) {
  const char* cases[] = {
      R"({"code":0,"data":{"tasks":[{"id":"1"},{"id":"2","timeout":1.5}]}})",
      R"({"code":0,"data":{"tasks":[{"id":"1","timeout":1e3}]}})",
      R"({"code":0,"data":{"tasks":[{"create_time":"2026-01-02 03:04:05"}]}})",
      R"({"code":0,"data":{"tasks":[{"update_time":"2026-02-30T00:00:00Z"}]}})",
      R"({"code":"0"})",
      R"({"code":0,"data":{"tasks":{}}})",
      R"({"code":0,"data":{"tasks":[{"scripts":{"a":1}}]}})",
      R"({"code":0,"data":{"tasks":[{"id":5}]}})",
      R"({"code":0,"data":[]})",
      "<html>502 Bad Gateway</html>",
      "",
      "[]",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodePollResponse(body).has_value());
  }
}

TEST(PollResponseTest, RefusesDeepNestingWithoutCrashing) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(DecodePollResponse(R"({"code":0,"data":)" + deep + "}").has_value());
}

TEST(PollResponseTest, MaskedDataHidesEveryScriptsValue) {
  PollRespData data;
  PollRespTask t;
  t.ID = "1";
  t.TaskType = "RESET_PASSWORD";
  t.Scripts = std::map<std::string, std::string>{{"username", "bob"}, {"password", "s3cr3t!"}};
  data.Tasks.push_back(t);
  std::string masked = EncodeMaskedRespData(data);
  EXPECT_EQ(masked.find("s3cr3t!"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("bob"), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"password\""), std::string::npos) << masked;
}

}  // namespace
}  // namespace vornik::worker
