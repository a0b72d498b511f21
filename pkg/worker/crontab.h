// The cron manager: one scheduled job per tag, each firing runs a plugin
// script and queues its result for the fetching loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pkg/util/chan.h"
#include "pkg/worker/poll_types.h"

namespace vornik::worker {

class cronManager {
 public:
  virtual ~cronManager() = default;
  // Results of job runs, read by the fetching loop.
  virtual util::Chan<PluginPollResult>& GetChan() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Adds, replaces or keeps the job of tag. Called only by the crontab loop.
  virtual void Add(const std::string& tag, const std::string& id, const std::string& name,
                   const std::string& version, const std::string& script, const std::string& rule,
                   const std::optional<std::map<std::string, std::string>>& env,
                   std::int64_t timeout) = 0;
  virtual void Remove(const std::string& tag) = 0;
  virtual std::set<std::string> GetTags() const = 0;
};

std::unique_ptr<cronManager> NewCronManager();

}  // namespace vornik::worker
