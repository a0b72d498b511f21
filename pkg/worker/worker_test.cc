/*
 * Tests the worker end to end without a network. A subclass answers each poll from a queue of
 * canned replies and records every request body. Each test starts Run on a thread, waits for a
 * request that matches a JSON fragment, then stops the worker through the stop source. The tests
 * cover RUNNING-then-DONE reporting of BASH tasks, results that survive failed polls and are
 * delivered once, stopping while hand-overs are pending, and plugin checks and cron runs reaching
 * the poll.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/config/store.h"
#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"
#include "pkg/worker/worker_impl.h"

namespace vornik::worker {
namespace {

using namespace std::chrono_literals;

// Every test of this program sees an install tree of its own: the executable
// lives in <tmp>/bin, so plugins and the store live in <tmp>/plugin.
class InstallTree : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    // With the executable's path inside the temp dir, plugin and store paths resolve below it. All
    // tests share this tree, and it is removed after the last test.
    util::SetCurrentFileForTesting(dir_->Join("bin/vornik-baremetal-assist-client"));
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testing::TempDir> dir_;
};
[[maybe_unused]] const auto* const kInstallTree =
    ::testing::AddGlobalTestEnvironment(new InstallTree);

// Installs a plugin version with the given scripts (name -> body).
void Install(const std::string& id, const std::string& name, const std::string& version,
             const std::map<std::string, std::string>& scripts, const std::string& crontab = "",
             const std::string& run = "") {
  std::string dir = util::GetOneInstalledPluginVersionDir(name, version);
  std::filesystem::create_directories(dir);
  for (const auto& [file, body] : scripts) {
    std::string path = dir + "/" + file;
    // Each script gets a /bin/sh line and mode 0755 so it runs as a program. A failed open ends
    // Install through ASSERT_NE.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("#!/bin/sh\n" + body).c_str(), f);
    fclose(f);
    chmod(path.c_str(), 0755);
  }
  extkeeper::PluginInfo info;
  info.ID = id;
  info.Name = name;
  info.Version = version;
  info.Crontab = crontab;
  info.Run = run;
  ASSERT_OK(extkeeper::installedPlugin().Update(info));
}

// A worker whose poll is answered by a script of canned answers and which
// records every request it would have sent.
class FakeServerWorker : public WorkerImpl {
 public:
  // These addresses are never contacted because poll is overridden. The 50 ms fetch interval keeps
  // the tests short.
  explicit FakeServerWorker(std::stop_token stop)
      : WorkerImpl({"https://127.0.0.1:1", "inst", "assist", "ak", "sk"}, std::move(stop),
                   "https://127.0.0.1:1/poll") {
    SetFetchInterval(50ms);
  }

  // nullopt = a failed poll.
  void Answer(std::optional<PollRespData> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }

  std::optional<PollRespData> poll(const std::string& data) override {
    std::lock_guard lock(mu_);
    requests_.push_back(data);
    cv_.notify_all();
    // When no canned answer is left, an empty reply counts as an accepted poll with no new tasks.
    // A queued nullopt is returned as a failed poll.
    if (answers_.empty()) return PollRespData{};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  // Waits until a request satisfies pred; returns it (fails the test after 30 s).
  std::string WaitForRequest(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate scans every request so far, so a match that arrived before the call is found
    // at once. On timeout the test fails and an empty string is returned.
    bool ok = cv_.wait_for(lock, 30s, [&] {
      for (const auto& r : requests_) {
        if (pred(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no matching request; last: " << (requests_.empty() ? "" : requests_.back());
    return found;
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<PollRespData>> answers_;
  std::vector<std::string> requests_;
};

PollRespTask BashTask(const std::string& id, const std::string& script, std::int64_t timeout = 10) {
  PollRespTask t;
  t.ID = id;
  t.Name = "name-" + id;
  t.TaskType = "BASH";
  t.Script = script;
  t.Timeout = timeout;
  return t;
}

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTaskModule(); }

  void Start() {
    thread_ = std::jthread([this] { worker_.Run(); });
  }
  void Stop() {
    // Ending stop_ cancels the token the worker was built with, and the join waits for Run to
    // finish.
    stop_.request_stop();
    thread_.join();
  }

  // stop_ is declared before worker_ because the worker is built from its token.
  std::stop_source stop_;
  FakeServerWorker worker_{stop_.get_token()};
  std::jthread thread_;
};

TEST_F(WorkerTest, TasksAreReportedRunningThenDoneAndDeliveredOnce) {
  PollRespData answer;
  answer.Tasks = {BashTask("t1", "echo one"), BashTask("t2", "exit 3")};
  worker_.Answer(answer);
  Start();
  // t2's exit code 3 is reported as result ExitCodeNonzero with code 1 and log "exit status 3".
  // Both results must appear in the same request.
  std::string done = worker_.WaitForRequest([](const std::string& r) {
    return Has(r,
               R"("id":"t1","name":"name-t1","timeSpan":0,"log":"one\n","result":"SUCCESS","code":0,"status":"DONE")") &&
           Has(r,
               R"("id":"t2","name":"name-t2","timeSpan":0,"log":"exit status 3","result":"ExitCodeNonzero","code":1,"status":"DONE")");
  });
  Stop();
  // The first request carries nothing; RUNNING entries go out before DONE.
  auto reqs = worker_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_TRUE(Has(reqs[0], R"("tasks":[],"plugins":null)")) << reqs[0];
  EXPECT_TRUE(Has(reqs[0], R"("instance":{"id":"inst","assistId":"assist")")) << reqs[0];
  bool runningSeen = false;
  int doneCount = 0;
  for (const auto& r : reqs) {
    if (Has(r,
            R"("id":"t1","name":"name-t1","timeSpan":0,"log":"","result":"","code":0,"status":"RUNNING")")) {
      runningSeen = true;
    }
    // This counts requests that hold any DONE entry. Both tasks finish in one request, so a resend
    // of either would raise the count above one.
    if (Has(r, R"("status":"DONE")")) ++doneCount;
  }
  EXPECT_TRUE(runningSeen);
  EXPECT_EQ(doneCount, 1) << "results must leave with exactly one accepted poll";
}

TEST_F(WorkerTest, ResultsStayPendingWhilePollsFail) {
  PollRespData answer;
  answer.Tasks = {BashTask("t1", "echo one")};
  worker_.Answer(answer);
  // The first poll hands out t1, the next five fail, and later polls get empty accepted replies.
  for (int i = 0; i < 5; ++i) worker_.Answer(std::nullopt);
  Start();
  // After five failures the next poll still carries the result.
  worker_.WaitForRequest([](const std::string& r) { return Has(r, R"("status":"DONE")"); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Nine requests give two polls after the accepted one, which shows the result is not sent again.
  while (worker_.Requests().size() < 9 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Stop();
  // Request 0 gets the task, requests 1 to 5 fail and request 6 is accepted.
  // Once the result exists, every poll carries it up to the accepted one,
  // and none after it.
  auto reqs = worker_.Requests();
  ASSERT_GE(reqs.size(), 9u);
  size_t first = reqs.size();
  for (size_t i = 0; i < reqs.size(); ++i) {
    const bool done = Has(reqs[i], R"("status":"DONE")");
    if (done && first == reqs.size()) first = i;
    // first is set at the first DONE request and must be no later than request 6, the accepted
    // one.
    if (i > 6) {
      EXPECT_FALSE(done) << "request " << i << " repeats a delivered result";
    } else if (first <= i) {
      EXPECT_TRUE(done) << "request " << i << " lost a pending result";
    }
  }
  EXPECT_LE(first, 6u);
}

TEST_F(WorkerTest, StopsWithTasksStillToHandOver) {
  PollRespData answer;
  answer.Tasks = {BashTask("slow", "sleep 1")};
  // Fifteen answers of one-second tasks exceed the queue's capacity of ten, so hand-over threads
  // can be blocked when Stop is called.
  for (int i = 0; i < 15; ++i) worker_.Answer(answer);
  Start();
  worker_.WaitForRequest([](const std::string& r) { return Has(r, R"("status":"RUNNING")"); });
  Stop();  // must return although hand-over threads may wait on a full queue
}

TEST_F(WorkerTest, PluginChecksAndCronRunsReachThePoll) {
  // Short intervals let a check round and a cron run both happen within the wait.
  util::config::Default().Set("ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL", "200ms");
  util::config::Default().Set("ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL", "200ms");
  Install("p1", "nocheck", "1.0", {});
  Install("p2", "good", "2.0", {{"check.sh", "echo ok"}});
  // p3's check fails with code 1. Its run.sh, run every second by cron, prints "bad" and exits 2.
  // That run is reported as code 1 with the message "exit status 2: bad".
  Install("p3", "bad", "3.0", {{"check.sh", "exit 1"}, {"run.sh", "printf bad; exit 2"}},
          "@every 1s", "run.sh");
  Start();
  std::string checks =
      worker_.WaitForRequest([](const std::string& r) { return Has(r, R"("check":)"); });
  worker_.WaitForRequest([](const std::string& r) {
    return Has(r, R"({"id":"p3","name":"bad","version":"3.0","run":{"code":1,"data":"",)"
                  R"("message":"exit status 2: bad"}})");
  });
  Stop();
  // p1 has no check.sh and is reported with code 0 and empty fields. p2's output appears as data.
  EXPECT_TRUE(Has(
      checks,
      R"("plugins":[{"id":"p1","name":"nocheck","version":"1.0","check":{"code":0,"data":"","message":""}},)"
      R"({"id":"p2","name":"good","version":"2.0","check":{"code":0,"data":"ok\n","message":""}},)"
      R"({"id":"p3","name":"bad","version":"3.0","check":{"code":1,"data":"","message":"exit status 1"}}])"))
      << checks;
  // All tests of the program share the install tree, so the plugins are removed again.
  ASSERT_OK(extkeeper::installedPlugin().Remove("nocheck"));
  ASSERT_OK(extkeeper::installedPlugin().Remove("good"));
  ASSERT_OK(extkeeper::installedPlugin().Remove("bad"));
}

}  // namespace
}  // namespace vornik::worker
