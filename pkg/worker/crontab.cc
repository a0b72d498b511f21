#include "pkg/worker/crontab.h"

#include <chrono>

#include "extkeeper/pkg/server/exec.h"
#include "pkg/util/clock.h"
#include "pkg/util/cron/scheduler.h"
#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"
#include "pkg/worker/worker_impl.h"

namespace vornik::worker {
namespace {

// Writes the scheduler's activity and crash lines at info level with
// "stage" = "cron". Stateless and never destroyed, so detached run threads
// may use it until the process ends.
class CronLogger final : public util::cron::Logger {
 public:
  void Info(std::string_view msg, const Fields& fields) override {
    log::WithField("stage", "cron").Info(util::cron::FormatLine(msg, fields));
  }
  void Error(std::string_view msg, const Fields& fields) override { Info(msg, fields); }
};

CronLogger& SharedCronLogger() {
  static CronLogger* logger = new CronLogger;
  return *logger;
}

using Env = std::optional<std::map<std::string, std::string>>;

// How long a run waits for room in the result queue.
constexpr std::chrono::minutes kRunResultWait{1};

// The state that run threads reach. Shared, so that a run still waiting in
// its send can never outlive what it sends into.
struct Shared {
  util::Chan<PluginPollResult> cPlugin{kQueueCapacity};
  std::stop_source dying;  // requested when the manager goes away
};

struct cronJob {
  std::int64_t cronID = 0;
  std::string id, name, version, cronRule, script;
  Env env;
  std::int64_t timeout = 0;

  // One firing: runs the script and queues its result, waiting for room.
  void Run(Shared& shared) const {
    std::string path =
        util::JoinPath({util::GetOneInstalledPluginVersionDir(name, version), script});
    util::ProcessResult res = extkeeper::PluginExec(path, env, timeout);
    PluginData data;
    if (res.status) {
      data.Code = 0;
      data.Data = std::move(res.output);
    } else {
      data.Code = 1;
      data.Message = res.status.error().message() + ": " + res.output;
    }
    PollPlugin p;
    p.ID = id;
    p.Name = name;
    p.Version = version;
    p.Run = std::move(data);
    PluginPollResult batch;
    batch.Results.push_back(std::move(p));
    // A result that finds no room for a long time is dropped like one whose
    // poll fails: waiting longer would only pile up threads while the server
    // is slow or away.
    if (!shared.cPlugin.Send(std::move(batch), shared.dying.get_token(),
                             std::chrono::steady_clock::now() + kRunResultWait)) {
      log::WithField("stage", "cron")
          .WithField("plugin name", name)
          .WithField("plugin version", version)
          .Warn(shared.dying.stop_requested() ? "drop plugin run result: agent stopping"
                                              : "drop plugin run result: queue full for " +
                                                    util::FormatDuration(kRunResultWait));
    }
  }
};

class CronManagerImpl final : public cronManager {
 public:
  CronManagerImpl()
      : logger_(log::WithField("stage", "cron")),
        shared_(std::make_shared<Shared>()),
        c_(util::SystemClock(), util::cron::SchedulerOptions{
                                    .location = util::cron::Location::Local(),
                                    .logger = &SharedCronLogger(),
                                }) {}

  ~CronManagerImpl() override {
    c_.Stop();
    shared_->dying.request_stop();
  }

  util::Chan<PluginPollResult>& GetChan() override { return shared_->cPlugin; }
  void Start() override { c_.Start(); }
  void Stop() override { c_.Stop(); }

  void Add(const std::string& tag, const std::string& id, const std::string& name,
           const std::string& version, const std::string& script, const std::string& rule,
           const Env& env, std::int64_t timeout) override {
    log::Entry entry = logger_.WithField("tag", tag)
                           .WithField("id", id)
                           .WithField("name", name)
                           .WithField("version", version)
                           .WithField("script", script)
                           .WithField("rule", rule)
                           .WithField("env", EnvText(env))
                           .WithField("timeout", timeout);
    if (tag.empty() || script.empty() || rule.empty()) return;
    if (auto it = cronJobs_.find(tag); it != cronJobs_.end()) {
      const cronJob& old = it->second;
      if (old.cronRule == rule && old.script == script && old.env == env &&
          old.timeout == timeout) {
        entry.Debug("repeated");
        return;
      }
      Remove(tag);
    }
    auto job = std::make_shared<cronJob>(cronJob{0, id, name, version, rule, script, env, timeout});
    std::shared_ptr<Shared> shared = shared_;
    auto added = c_.AddFunc(rule, [job, shared] { job->Run(*shared); });
    if (!added) {
      entry.Warn(added.error().message());
      return;
    }
    job->cronID = *added;
    cronJobs_[tag] = *job;
    entry.WithField("cron id", *added).Info("added");
  }

  void Remove(const std::string& tag) override {
    auto it = cronJobs_.find(tag);
    if (it == cronJobs_.end()) return;
    if (it->second.cronID != 0) {
      c_.Remove(it->second.cronID);
      logger_.WithField("cron id", it->second.cronID).Info("removed");
    }
    cronJobs_.erase(it);
  }

  std::set<std::string> GetTags() const override {
    std::set<std::string> tags;
    for (const auto& [tag, job] : cronJobs_) tags.insert(tag);
    return tags;
  }

 private:
  static log::Value EnvText(const Env& env) {
    if (!env) return log::Json{"null"};
    std::vector<std::string> kv;
    for (const auto& [k, v] : *env) kv.push_back(k + "=" + v);
    return kv;
  }

  log::Entry logger_;
  std::shared_ptr<Shared> shared_;
  util::cron::Scheduler c_;
  // Jobs added successfully, by tag. Only the crontab loop's thread touches it.
  std::map<std::string, cronJob> cronJobs_;
};

}  // namespace

std::unique_ptr<cronManager> NewCronManager() { return std::make_unique<CronManagerImpl>(); }

}  // namespace vornik::worker
