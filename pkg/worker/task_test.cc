#include "pkg/worker/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/util/testing/testing.h"
#include "pkg/worker/useradd.h"

namespace vornik::worker {
namespace {

namespace fs = std::filesystem;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTaskModule();
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  TaskOutcome RunTask(const std::string& module, std::int64_t timeout, const std::string& script,
                      const TaskArgs& args = {}) {
    auto runner = NewTaskRunner("id-1", module, timeout, script, args);
    if (!runner) return runner.error();
    return runner->Run();
  }

  bool TmpDirEmpty() const { return fs::is_empty(tmp_.path()); }

  testing::TempDir tmp_;
};

TEST_F(TaskTest, ResultWordsAndTexts) {
  struct Case {
    std::string name, module;
    std::int64_t timeout;
    std::string script;
    TaskArgs args;
    std::string result, text;  // output on success, error text otherwise
  } cases[] = {
      {"success keeps stdout only",
       "BASH",
       10,
       "echo a; echo b >&2; echo '50% done'",
       {},
       kResultSuccess,
       "a\n50% done\n"},
      {"shebang ignored, run by bash",
       "BASH",
       10,
       "#!/bin/false\necho ok",
       {},
       kResultSuccess,
       "ok\n"},
      {"non-zero exit loses output",
       "BASH",
       10,
       "echo lost; exit 3",
       {},
       kResultExitCodeNonzero,
       "exit status 3"},
      {"time limit kills", "BASH", 1, "sleep 30", {}, kResultExitCodeNonzero, "signal: killed"},
      {"zero time limit never runs",
       "BASH",
       0,
       "touch ran",
       {},
       kResultExitCodeNonzero,
       "context deadline exceeded"},
      {"unknown kind",
       "POWERSHELL",
       10,
       "",
       {},
       kResultInternalServerErr,
       "unknown module: POWERSHELL"},
      {"missing both args",
       "RESET_PASSWORD",
       10,
       "",
       {},
       kResultInternalServerErr,
       "script args missing: username"},
      {"missing password",
       "RESET_PASSWORD",
       10,
       "",
       {{"username", "bob"}},
       kResultInternalServerErr,
       "script args missing: password"},
      {"empty password",
       "RESET_PASSWORD",
       10,
       "",
       {{"username", "bob"}, {"password", ""}},
       kResultInternalServerErr,
       "script args missing: password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskOutcome out = RunTask(c.module, c.timeout, c.script, c.args);
    EXPECT_EQ(out.result, c.result);
    if (c.result == kResultSuccess) {
      ASSERT_TRUE(out.status.has_value()) << out.status.error().message();
      EXPECT_EQ(out.output, c.text);
    } else {
      ASSERT_FALSE(out.status.has_value());
      EXPECT_EQ(out.status.error().message(), c.text);
      EXPECT_EQ(out.output, "");
    }
    EXPECT_TRUE(TmpDirEmpty()) << "temporary script left behind";
  }
  EXPECT_FALSE(fs::exists("ran"));
}

TEST_F(TaskTest, TemporaryFileFailureIsInternal) {
  setenv("TMPDIR", "/nonexistent/dir", 1);
  TaskOutcome out = RunTask("BASH", 10, "true");
  EXPECT_EQ(out.result, kResultInternalServerErr);
  EXPECT_FALSE(out.status.has_value());
}

TEST(UseraddTest, RefusesNamesThatAreNotPortableAccountNames) {
  const char* bad[] = {"",
                       "-rf",
                       "a b",
                       "a;reboot",
                       "a'b",
                       "a\"b",
                       "$(id)",
                       "a\nb",
                       "a$b",
                       "a/b",
                       "\xc3\xa9t\xc3\xa9",
                       "abcdefghijabcdefghijabcdefghijabc"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    auto task = NewUseraddTask("", {{"username", name}, {"password", "pw"}});
    ASSERT_FALSE(task.has_value());
    EXPECT_NE(task.error().message(), "");
  }
  for (const char* name : {"a", "bob", "Bob_1.x-y", "_svc", "abcdefghijabcdefghijabcdefghijab"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ValidateUserName(name).has_value());
  }
}

TEST(UseraddTest, ScriptHoldsTheHashNotThePassword) {
  InitTaskModule();
  auto task = NewUseraddTask("ignored", {{"username", "bob"}, {"password", "Clear-Pass-1"}});
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ((*task)->Name(), "useradd");
  auto script = (*task)->GenScript();
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->find("Clear-Pass-1"), std::string::npos);
  const auto& hashed = static_cast<const UseraddTask&>(**task).HashedPasswd;
  EXPECT_EQ(hashed.rfind("$6$rounds=4096$", 0), 0u);
  EXPECT_NE(script->find(ShellQuote(hashed)), std::string::npos);
}

TEST(UseraddTest, ShellQuoteKeepsEveryByteInOneWord) {
  testing::TempDir dir;
  for (std::string s : {"plain", "it's", "a b", "$HOME `id` \"q\"", "x\ny", "'"}) {
    SCOPED_TRACE(s);
    std::string out = dir.Join("out");
    std::string cmd = "printf '%s' " + ShellQuote(s) + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(testing::ReadFileOrDie(out), s);
  }
}

// Runs the account script for real, as root, inside a private mount namespace
// whose /etc, /home and /var/log are throw-away copies, so the host's accounts
// are never touched.
class AccountScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "needs unshare";
    if (std::system("command -v useradd >/dev/null && command -v chpasswd >/dev/null") != 0) {
      GTEST_SKIP() << "needs useradd and chpasswd";
    }
    ASSERT_EQ(std::system(("cp -a /etc " + dir_.Join("etc")).c_str()), 0);
    fs::create_directories(dir_.Join("home"));
    fs::create_directories(dir_.Join("log"));
    fs::create_directories(dir_.Join("etc/sudoers.d"));
  }

  // Runs script (written to a file) in the namespace; returns its stdout.
  std::string RunInNamespace(const std::string& script, int* status) {
    std::string path = dir_.WriteFile("script.sh", script);
    std::string out = dir_.Join("out");
    std::string cmd = "unshare --mount sh -c 'mount --bind " + dir_.Join("etc") +
                      " /etc && mount --bind " + dir_.Join("home") + " /home && mount --bind " +
                      dir_.Join("log") + " /var/log && umask 077 && bash " + path + "' > " + out +
                      " 2>/dev/null";
    *status = std::system(cmd.c_str());
    return testing::ReadFileOrDie(out);
  }

  testing::TempDir dir_;
};

TEST_F(AccountScriptTest, CreatesThenResetsAnAccount) {
  const std::string user = "vornik-t1";
  const std::string hash = "$6$rounds=4096$abcdefghijklmnop$" + std::string(86, 'x');
  int status = 0;
  std::string out = RunInNamespace(AccountScript(user, hash), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "useradd " + user + " ok\nchpasswd " + user + " ok\n");

  std::string shadow = testing::ReadFileOrDie(dir_.Join("etc/shadow"));
  EXPECT_NE(shadow.find(user + ":" + hash + ":"), std::string::npos);
  std::string sudoers = dir_.Join("etc/sudoers.d/vornik-baremetal-assist-user");
  EXPECT_EQ(testing::ReadFileOrDie(sudoers), user + " ALL=(ALL) NOPASSWD:ALL\n");
  EXPECT_EQ(fs::status(sudoers).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(fs::is_directory(dir_.Join("home/" + user)));

  // The account now exists: only the password changes, sudoers stays as it was.
  const std::string hash2 = "$6$rounds=4096$ponmlkjihgfedcba$" + std::string(86, 'y');
  out = RunInNamespace(AccountScript(user, hash2), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("uid="), std::string::npos) << out;
  EXPECT_NE(out.find("user " + user + " exist\nchpasswd " + user + " ok\n"), std::string::npos)
      << out;
  EXPECT_EQ(testing::ReadFileOrDie(sudoers), user + " ALL=(ALL) NOPASSWD:ALL\n");
  shadow = testing::ReadFileOrDie(dir_.Join("etc/shadow"));
  EXPECT_NE(shadow.find(user + ":" + hash2 + ":"), std::string::npos);
}

}  // namespace
}  // namespace vornik::worker
