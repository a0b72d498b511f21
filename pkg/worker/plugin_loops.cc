// The crontab refresh loop and the plugin check loop: both read the installed
// plugins on every pass and wait for their interval or the cancellation.
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/config/store.h"
#include "pkg/worker/check.h"
#include "pkg/worker/worker_impl.h"

namespace vornik::worker {
namespace {

// Waits for d or the cancellation; true when cancelled.
bool WaitOrStop(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace

void WorkerImpl::Crontab() {
  cm_->Start();
  do {
    extkeeper::GetAllResult all = extkeeper::installedPlugin().GetAll();
    if (!all.status) {
      logger_.Warn(all.status.error().message());
      continue;
    }
    std::set<std::string> stale = cm_->GetTags();
    for (const auto& p : all.plugins) {
      std::string tag, script, rule;
      if (!p.Crontab.empty()) {
        tag = p.Name + "-run";
        script = p.Run;
        rule = p.Crontab;
      } else if (!p.AutoUpdateCrontab.empty()) {
        tag = p.Name + "-update";
        script = "update.sh";
        rule = p.AutoUpdateCrontab;
      } else {
        continue;
      }
      cm_->Add(tag, p.ID, p.Name, p.Version, script, rule, p.Env, p.Timeout);
      stale.erase(tag);
    }
    for (const auto& tag : stale) cm_->Remove(tag);
  } while (!WaitOrStop(
      ctx_, util::config::Default().GetDuration("ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL")));
  cm_->Stop();
}

PluginPollResult CheckPass(const std::vector<extkeeper::PluginInfo>& plugins) {
  PluginPollResult batch;
  batch.Results.resize(plugins.size());
  {
    // The checks start together once every thread exists: creating threads
    // while earlier checks spawn their scripts slows both down.
    const auto n = static_cast<std::ptrdiff_t>(plugins.size());
    std::latch ready(n + 1);
    std::vector<std::jthread> threads;
    try {
      for (std::size_t i = 0; i < plugins.size(); ++i) {
        // Each thread writes only its own slot.
        threads.emplace_back([&ready, &plugin = plugins[i], &slot = batch.Results[i]] {
          ready.arrive_and_wait();
          extkeeper::CheckData check = extkeeper::CheckPlugin(plugin);
          slot.ID = plugin.ID;
          slot.Name = plugin.Name;
          slot.Version = plugin.Version;
          PluginData data;
          if (check.CheckError.empty()) {
            data.Data = std::move(check.CheckResult);
          } else {
            data.Code = 1;
            data.Message = std::move(check.CheckError);
          }
          slot.Check = std::move(data);
        });
      }
    } catch (...) {
      // Let the threads already made run, so joining them cannot hang.
      ready.count_down(n + 1 - static_cast<std::ptrdiff_t>(threads.size()));
      throw;
    }
    ready.count_down();
  }
  return batch;
}

void WorkerImpl::Check() {
  do {
    extkeeper::GetAllResult all = extkeeper::installedPlugin().GetAll();
    if (!all.status) {
      logger_.Warn(all.status.error().message());
      continue;
    }
    if (all.plugins.empty()) continue;
    PluginPollResult batch = CheckPass(all.plugins);
    // Waits for room; dropped only when the worker stops and nobody drains it.
    if (!cPlugin.Send(std::move(batch), ctx_)) {
      logger_.Warn("drop plugin check results: agent stopping");
    }
  } while (!WaitOrStop(ctx_,
                       util::config::Default().GetDuration("ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL")));
}

}  // namespace vornik::worker
