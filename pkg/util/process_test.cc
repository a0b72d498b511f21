/*
 * Tests for running child processes, temporary files and CreateFile. Most process tests run the
 * same script both through NewProcessCmd(...).Run() and through ExecShell, since the two report
 * output and errors differently: Run keeps stdout and stderr together and returns output even on
 * failure, while ExecShell keeps stdout alone and empties it on any failure. The ProcessTest
 * fixture writes each script to its own file in a TempDir that is removed with the fixture.
 */
#include "pkg/util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

using namespace std::chrono_literals;
using vornik::testing::TempDir;

// A limit far beyond any script's run time, so only the deadline tests can time out.
constexpr auto kLong = 60s;

class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable bash script and returns its path.
  std::string Script(const std::string& body) {
    // The counter gives s0.sh, s1.sh, … so scripts in one test never overwrite each other; mode
    // 0755 lets them be executed directly.
    return tmp_.WriteFile("s" + std::to_string(n_++) + ".sh", "#!/bin/bash\n" + body, 0755);
  }
  TempDir tmp_;
  int n_ = 0;
};

TEST_F(ProcessTest, RunAndExecShellOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    std::string run_output;
    std::string run_error;  // "" = success
    // ExecShell drops stderr and empties output on failure, so "b" is missing in the first case
    // and "text" in the second.
    std::string shell_output;
    std::string shell_error;
  } cases[] = {
      {"interleaved", "echo a; echo b >&2; echo c", "a\nb\nc\n", "", "a\nc\n", ""},
      {"exit 3", "echo text; exit 3", "text\n", "exit status 3", "", "exit status 3"},
      {"terminated", "echo x; kill -TERM $$", "x\n", "signal: terminated", "",
       "signal: terminated"},
      {"no output", "true", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = Script(c.body);
    ProcessResult r = NewProcessCmd(script, {}, kLong).Run();
    EXPECT_EQ(r.output, c.run_output);
    // A successful Status carries no error, so success is compared as the empty string.
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.run_error);
    ProcessResult s = ExecShell(kLong, "/bin/bash", {script});
    EXPECT_EQ(s.output, c.shell_output);
    EXPECT_EQ(s.status ? "" : s.status.error().message(), c.shell_error);
  }
}

TEST_F(ProcessTest, KilledAtDeadlineDespiteDescendantHoldingOutput) {
  // bash is killed at the limit; its child sleep keeps the pipe open.
  std::string script = Script("echo before; sleep 30; echo after");
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = NewProcessCmd(script, {}, 300ms).Run();
  // Output collected before the kill is still returned with the error, and Run reports
  // kDeadlineExceeded rather than the signal.
  EXPECT_EQ(r.output, "before\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), kDeadlineExceeded);

  ProcessResult s = ExecShell(300ms, "/bin/bash", {script});
  EXPECT_EQ(s.output, "");
  ASSERT_FALSE(s.status);
  // ExecShell instead reports the kill itself and, being a failure, returns no output.
  EXPECT_EQ(s.status.error().message(), "signal: killed");
  // Not a speed check: only that neither call waited for the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ProcessTest, ExpiredLimitNeverStarts) {
  std::string marker = tmp_.Join("started");
  std::string script = Script("touch " + marker);
  // Zero and negative limits both count as already expired.
  for (auto limit : {0ns, -1ns}) {
    ProcessResult r = NewProcessCmd(script, {}, limit).Run();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), kDeadlineExceeded);
    ProcessResult s = ExecShell(limit, script, {});
    ASSERT_FALSE(s.status);
    EXPECT_EQ(s.status.error().message(), kDeadlineExceeded);
  }
  // The limit runs from NewProcessCmd, not from Run.
  ProcessCmd cmd = NewProcessCmd(script, {}, 50ms);
  // Sleeping past the 50 ms limit makes the deadline pass before Run is called.
  std::this_thread::sleep_for(100ms);
  ProcessResult r = cmd.Run();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), kDeadlineExceeded);
  // No marker file proves that no attempt above started the script, not merely that each call
  // failed.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, StartErrors) {
  // Mode 0644 leaves this file not executable, so exec fails with permission denied; the directory
  // case below fails the same way.
  std::string plain = tmp_.WriteFile("plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::string cmd;
    std::string want;
  } cases[] = {
      {"no-such-program-vornik",
       "exec: \"no-such-program-vornik\": executable file not found "
       "in $PATH"},
      {"/nonexistent/x", "fork/exec /nonexistent/x: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {tmp_.path(), "fork/exec " + tmp_.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    ProcessResult r = NewProcessCmd(c.cmd, {}, kLong).Run();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.want);
    ProcessResult s = ExecShell(kLong, c.cmd, {});
    ASSERT_FALSE(s.status);
    EXPECT_EQ(s.status.error().message(), c.want);
  }
}

TEST_F(ProcessTest, RunTwiceFails) {
  ProcessCmd cmd = NewProcessCmd("true", {}, kLong);
  EXPECT_OK(cmd.Run().status);
  ProcessResult again = cmd.Run();
  ASSERT_FALSE(again.status);
  // The second Run starts nothing and fails with its own message.
  EXPECT_EQ(again.status.error().message(), "exec: already started");
}

TEST_F(ProcessTest, ArgumentsAreNotInterpreted) {
  // printf repeats "%s|" for each argument; since no shell runs, the space, "$HOME" and "*" arrive
  // literally.
  ProcessResult r = NewProcessCmd("printf", {"%s|", "a b", "$HOME", "*"}, kLong).Run();
  ASSERT_OK(r.status);
  EXPECT_EQ(r.output, "a b|$HOME|*|");
}

TEST_F(ProcessTest, WithEnvReplacesEnvironmentButLookupUsesParentPath) {
  // "env" is found through our PATH although the child gets none.
  ProcessResult r = NewProcessCmd("env", {}, kLong).WithEnv({"A=1", "B=two words"}).Run();
  ASSERT_OK(r.status);
  EXPECT_EQ(r.output, "A=1\nB=two words\n");

  ::setenv("VORNIK_PROCESS_TEST", "inherited", 1);
  // Without WithEnv the child inherits the parent's environment as it is at call time.
  ProcessResult s = ExecShell(kLong, "/bin/sh", {"-c", "echo $VORNIK_PROCESS_TEST"});
  ::unsetenv("VORNIK_PROCESS_TEST");
  ASSERT_OK(s.status);
  EXPECT_EQ(s.output, "inherited\n");
}

TEST_F(ProcessTest, ChildStartsClean) {
  // A descriptor leaked without O_CLOEXEC, blocked and ignored signals: the
  // child must see none of them.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0–2 are taken, so this one is only seen by the child if it leaks across exec.
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // Ignored dispositions and the blocked mask survive exec, so the child sees them unless it
  // resets them itself.
  auto old_int = ::signal(SIGINT, SIG_IGN);

  std::string script = Script("test -e /proc/self/fd/" + std::to_string(leaked) +
                              " && echo leaked-fd\n"
                              "readlink /proc/$$/fd/0\n");
  ProcessResult r = NewProcessCmd(script, {}, kLong).Run();
  // grep itself is the child here: bash would block SIGCHLD on its own.
  ProcessResult sig =
      NewProcessCmd("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, kLong).Run();

  ::signal(SIGINT, old_int);
  ::signal(SIGPIPE, old_pipe);
  // Restored before any assertion so that a failed ASSERT cannot leave the test process with
  // signals blocked or ignored.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  ASSERT_OK(r.status);
  EXPECT_EQ(r.output.find("leaked-fd"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/dev/null\n"), std::string::npos) << r.output;
  ASSERT_OK(sig.status);
  EXPECT_NE(sig.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << sig.output;
  auto pos = sig.output.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  // Skips the 8 characters of "SigIgn:\t" and parses the hex mask, where signal n is bit n-1;
  // SIGINT (2), for example, is 0x2.
  uint64_t ignored = std::strtoull(sig.output.c_str() + pos + 8, nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (uint64_t{1} << (sig - 1)), 0u) << "signal " << sig;
  }
}

TEST_F(ProcessTest, LargeOutputAndParallelRuns) {
  std::vector<std::jthread> threads;
  // Sized beforehand so each thread writes only its own element and the vector never reallocates.
  std::vector<ProcessResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = ExecShell(kLong, "/bin/sh",
                             {"-c", "head -c 1048576 /dev/zero; echo " + std::to_string(i)});
    });
  }
  // Destroying the jthreads joins them all before the results are read.
  threads.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_OK(results[i].status);
    // 1 MiB of zeros plus the index and a newline; for i = 3 that is 1048576 + 1 + 1 = 1048578
    // bytes.
    EXPECT_EQ(results[i].output.size(), 1048576 + std::to_string(i).size() + 1);
    EXPECT_EQ(results[i].output.substr(1048576), std::to_string(i) + "\n");
  }
}

TEST_F(ProcessTest, EndlessOutputIsCutAndTheChildIsNotBlocked) {
  // 40 MiB on stdout and stderr: both ways keep the first 16 MiB of what they
  // collect, mark the cut and still see the script end normally.
  const std::string body = "head -c 41943040 /dev/zero | tr '\\0' a; echo done >&2; exit 4";
  ProcessResult run = NewProcessCmd(Script(body), {}, kLong).Run();
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().message(), "exit status 4");
  ASSERT_EQ(run.output.size(), kMaxOutput + std::string(kOutputCutMarker).size());
  EXPECT_EQ(run.output.substr(kMaxOutput), kOutputCutMarker);
  // The first byte that is not 'a' is the marker's leading newline, so exactly kMaxOutput bytes of
  // 'a' were kept and the later "done" on stderr fell past the cut.
  EXPECT_EQ(run.output.find_first_not_of('a'), kMaxOutput);

  ProcessResult shell = ExecShell(kLong, "/bin/bash", {"-c", "head -c 41943040 /dev/zero"});
  ASSERT_OK(shell.status);
  EXPECT_EQ(shell.output.size(), kMaxOutput + std::string(kOutputCutMarker).size());
}

TEST(TempFileTest, CreatedInTmpdirAndRemovedOnEveryWayOut) {
  TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string path;
  {
    auto f = CreateTmpFile();
    ASSERT_OK(f);
    path = f->path();
    EXPECT_EQ(path.rfind(tmp.path() + "/temp-", 0), 0u) << path;
    // Skips "/temp-" (6 characters); everything after it must be digits.
    EXPECT_EQ(path.find_first_not_of("0123456789", tmp.path().size() + 6), std::string::npos);
    struct stat st;
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::write(f->fd(), "x", 1), 1);
    // After the move, destroying the moved-from f must not unlink the file, which the check below
    // relies on.
    TempFile moved = std::move(*f);
    EXPECT_EQ(moved.path(), path);
    EXPECT_OK(moved.Close());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // The file is gone once the moved-to object was destroyed at the end of the scope.
  EXPECT_FALSE(std::filesystem::exists(path));

  ::setenv("TMPDIR", "", 1);
  {
    auto f = CreateTmpFile();
    ASSERT_OK(f);
    // An empty TMPDIR falls back to /tmp, the same as an unset one.
    EXPECT_EQ(f->path().rfind("/tmp/temp-", 0), 0u) << f->path();
  }
  ::setenv("TMPDIR", tmp.Join("missing").c_str(), 1);
  auto bad = CreateTmpFile();
  ASSERT_FALSE(bad);
  // A missing TMPDIR directory makes creation fail with the errno text in the message.
  EXPECT_NE(bad.error().message().find("no such file or directory"), std::string::npos);

  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(CreateFileTest, CreatesDirectoryAndFileOnce) {
  TempDir tmp;
  std::string fn = tmp.Join("log/dir/agent.log");
  // With umask 0 the modes checked below are exactly those CreateFile requests.
  mode_t old = ::umask(0);
  auto st = CreateFile(fn);
  ::umask(old);
  ASSERT_OK(st);
  struct stat s;
  ASSERT_EQ(::stat(tmp.Join("log").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(fn.c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 0);
  EXPECT_EQ(s.st_mode & 07777, 0666u);

  // Overwrites the created file with content; a second CreateFile must leave that content alone.
  tmp.WriteFile("log/dir/agent.log", "keep", 0600);
  ASSERT_OK(CreateFile(fn));
  EXPECT_EQ(vornik::testing::ReadFileOrDie(fn), "keep");
}

}  // namespace
}  // namespace vornik::util
