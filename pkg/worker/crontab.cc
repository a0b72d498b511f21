#include "pkg/worker/crontab.h"

#include <condition_variable>
#include <mutex>

#include "pkg/worker/worker_impl.h"

namespace vornik::worker {
namespace {

class CronManagerImpl final : public cronManager {
 public:
  util::Chan<PluginPollResult>& GetChan() override { return cPlugin_; }
  void Start() override {}
  void Stop() override {}
  void Add(const std::string&, const std::string&, const std::string&, const std::string&,
           const std::string&, const std::string&,
           const std::optional<std::map<std::string, std::string>>&, std::int64_t) override {}
  void Remove(const std::string&) override {}
  std::set<std::string> GetTags() const override { return {}; }

 private:
  util::Chan<PluginPollResult> cPlugin_{kQueueCapacity};
};

}  // namespace

std::unique_ptr<cronManager> NewCronManager() { return std::make_unique<CronManagerImpl>(); }

// Waits for the cancellation; the plugin passes are attached with the store.
void WorkerImpl::Crontab() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx_, [] { return false; });
}

void WorkerImpl::Check() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx_, [] { return false; });
}

}  // namespace vornik::worker
