// The Worker record and its loops. Threads: Run's caller waits; one thread per
// loop; short-lived hand-over threads (owned by the fetching loop); one thread
// per running task (owned by the scheduling loop). The record is read-only
// once the loops run, except `client`, which only the fetching loop touches.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/worker/crontab.h"
#include "pkg/worker/poll_types.h"
#include "pkg/worker/task.h"
#include "pkg/worker/worker.h"

namespace vornik::worker {

inline constexpr std::size_t kQueueCapacity = 10;

// Runs one handed-out task: its kind's runner under its own time limit.
TaskOutcome RunPollRespTask(const PollRespTask& task);

class WorkerImpl : public Worker {
 public:
  struct Identity {
    std::string address, instanceID, assistID, accessKey, secretKey;
  };

  // ctx: the process's cancellation token; pollAddress: where polls go.
  WorkerImpl(Identity id, std::stop_token ctx, std::string pollAddress);

  Worker& Init() override;
  void Run() override;

  // The loop bodies; each returns when its loop ends.
  void Fetch();
  void Schedule();
  void Crontab();
  void Check();

  // One poll exchange: the answer's data when the server accepted the request.
  virtual std::optional<PollRespData> poll(const std::string& data);

  std::stop_token Context() const { return ctx_; }
  const log::Entry& Logger() const { return logger_; }

  // Longest wait of the fetching loop between polls.
  void SetFetchInterval(std::chrono::nanoseconds d) { fetchInterval_ = d; }

  util::Chan<PollRespData> cTask{kQueueCapacity};
  util::Chan<PollResult> cNotify{kQueueCapacity};
  util::Chan<PluginPollResult> cPlugin{kQueueCapacity};

 protected:
  PollRequest BuildRequest(std::vector<PollTask> tasks,
                           std::optional<std::vector<PollPlugin>> plugins) const;

 private:
  void HandOver(PollRespData data);
  void JoinFinishedHandOvers(bool all);
  PollResult RunBatch(const PollRespData& data) const;

  std::string hostname_;
  std::string platform_;
  Identity id_;
  log::Entry logger_;
  std::stop_token ctx_;
  util::http::HttpClient client_;  // fetching loop only
  std::unique_ptr<cronManager> cm_;
  std::chrono::nanoseconds fetchInterval_ = std::chrono::seconds(10);

  struct HandOverThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<HandOverThread> handOvers_;  // fetching loop only
};

}  // namespace vornik::worker
