/*
 * Exercises the cron manager end to end. Each test installs a demo plugin with a run.sh script and
 * starts the manager. It then adds jobs and reads run results from the manager's channel, or
 * checks which tags Add keeps, replaces or ignores.
 */
#include "pkg/worker/crontab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"

namespace vornik::worker {
namespace {

using namespace std::chrono_literals;

class CronManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same plugin-directory lookup resolves the script path when a job fires, so the run.sh
    // written below is the script that firings execute.
    util::SetCurrentFileForTesting(dir_.Join("bin/agent"));
    std::string vdir = util::GetOneInstalledPluginVersionDir("demo", "1.0");
    std::filesystem::create_directories(vdir);
    std::ofstream(vdir + "/run.sh") << "#!/bin/sh\nprintf ran\n";
    chmod((vdir + "/run.sh").c_str(), 0755);
    cm_->Start();
  }
  // Clears the override so later tests see the real lookup again.
  void TearDown() override { util::SetCurrentFileForTesting(std::nullopt); }

  // The next result, failing the test after a generous wait.
  PluginPollResult NextResult() {
    // 30 seconds leaves wide margin over the one-second rules used here.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<PluginPollResult> got;
    util::Select(deadline, util::RecvCase(cm_->GetChan(), &got));
    EXPECT_TRUE(got.has_value()) << "no run result";
    return got.value_or(PluginPollResult{});
  }

  // Declared before cm_, so the manager is destroyed, and its scheduler stopped, before the
  // directory is removed.
  testing::TempDir dir_;
  std::unique_ptr<cronManager> cm_ = NewCronManager();
};

TEST_F(CronManagerTest, RunsTheScriptAndQueuesItsResult) {
  cm_->Add("demo-run", "id-1", "demo", "1.0", "run.sh", "@every 1s", std::nullopt, 0);
  EXPECT_EQ(cm_->GetTags(), std::set<std::string>{"demo-run"});
  PluginPollResult r = NextResult();
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].ID, "id-1");
  EXPECT_EQ(r.Results[0].Version, "1.0");
  ASSERT_TRUE(r.Results[0].Run.has_value());
  EXPECT_FALSE(r.Results[0].Check.has_value());
  EXPECT_EQ(r.Results[0].Run->Code, 0);
  EXPECT_EQ(r.Results[0].Run->Data, "ran");
}

TEST_F(CronManagerTest, MissingScriptIsReportedAsAFailedRun) {
  // update.sh was never written, so the run fails and its Message carries the error text, which
  // must name the script.
  cm_->Add("demo-update", "id-1", "demo", "1.0", "update.sh", "@every 1s", std::nullopt, 0);
  PluginPollResult r = NextResult();
  ASSERT_EQ(r.Results.size(), 1u);
  ASSERT_TRUE(r.Results[0].Run.has_value());
  EXPECT_EQ(r.Results[0].Run->Code, 1);
  EXPECT_NE(r.Results[0].Run->Message.find("update.sh"), std::string::npos)
      << r.Results[0].Run->Message;
}

TEST_F(CronManagerTest, KeepsReplacesAndRemovesJobsByTag) {
  // Ignored: empty script or rule, bad rule.
  cm_->Add("a", "1", "demo", "1.0", "", "@daily", std::nullopt, 0);
  cm_->Add("b", "1", "demo", "1.0", "run.sh", "", std::nullopt, 0);
  // The scheduler rejects this rule, so AddFunc fails and no tag is kept.
  cm_->Add("c", "1", "demo", "1.0", "run.sh", "0 */5 * * *", std::nullopt, 0);
  EXPECT_TRUE(cm_->GetTags().empty());

  cm_->Add("t", "1", "demo", "1.0", "run.sh", "@daily", std::nullopt, 0);
  // Differs only in version, which Add does not compare, so the job is kept as it is.
  cm_->Add("t", "1", "demo", "2.0", "run.sh", "@daily", std::nullopt, 0);  // repeated
  // An empty env map is not equal to nullopt, and the next call changes the timeout, so each of
  // these two calls replaces the job.
  cm_->Add("t", "1", "demo", "1.0", "run.sh", "@daily", std::map<std::string, std::string>{}, 0);
  cm_->Add("t", "1", "demo", "1.0", "run.sh", "@daily", std::map<std::string, std::string>{}, 5);
  // A rejected rule for a scheduled tag leaves it without a job.
  cm_->Add("t", "1", "demo", "1.0", "run.sh", "bogus", std::nullopt, 0);
  EXPECT_TRUE(cm_->GetTags().empty());

  cm_->Add("t", "1", "demo", "1.0", "run.sh", "@daily", std::nullopt, 0);
  // GetTags returns a copy, so the snapshot still holds "t" after Remove; removing an unknown tag
  // does nothing.
  std::set<std::string> snapshot = cm_->GetTags();
  cm_->Remove("t");
  cm_->Remove("unknown");
  EXPECT_EQ(snapshot, std::set<std::string>{"t"});
  EXPECT_TRUE(cm_->GetTags().empty());
}

}  // namespace
}  // namespace vornik::worker
