#include "pkg/worker/task.h"

#include <limits>

#include "pkg/util/file.h"
#include "pkg/util/process.h"
#include "pkg/worker/shell.h"
#include "pkg/worker/useradd.h"

namespace vornik::worker {
namespace {

std::map<std::string, NewTaskFunc>& Registry() {
  static std::map<std::string, NewTaskFunc> registry;
  return registry;
}

TaskOutcome Failure(const char* result, util::Error err) {
  return TaskOutcome{"", result, std::unexpected(std::move(err))};
}

}  // namespace

const std::map<std::string, NewTaskFunc>& TaskModule() { return Registry(); }

void InitTaskModule() {
  Registry()["BASH"] = NewShellTask;
  Registry()["RESET_PASSWORD"] = NewUseraddTask;
}

std::chrono::nanoseconds SecondsToDuration(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

std::expected<TaskRunner, TaskOutcome> NewTaskRunner(const std::string& id,
                                                     const std::string& module,
                                                     std::int64_t timeout,
                                                     const std::string& script,
                                                     const TaskArgs& args) {
  auto it = TaskModule().find(module);
  if (it == TaskModule().end()) {
    return std::unexpected(
        Failure(kResultInternalServerErr, util::Error("unknown module: " + module)));
  }
  auto task = it->second(script, args);
  if (!task) return std::unexpected(Failure(kResultInternalServerErr, task.error()));
  return TaskRunner(std::move(*task), id, timeout);
}

TaskOutcome TaskRunner::Run() const {
  auto file = util::CreateTmpFile();
  if (!file) return Failure(kResultInternalServerErr, file.error());
  auto script = task_->GenScript();
  if (!script) return Failure(kResultInternalServerErr, script.error());
  if (auto st = util::WriteFile(file->fd(), *script); !st) {
    return Failure(kResultInternalServerErr, st.error());
  }
  util::ProcessResult run =
      util::ExecShell(SecondsToDuration(timeout_), "/bin/bash", {file->path()});
  if (!run.status) return Failure(kResultExitCodeNonzero, run.status.error());
  return TaskOutcome{std::move(run.output), kResultSuccess, {}};
}

}  // namespace vornik::worker
