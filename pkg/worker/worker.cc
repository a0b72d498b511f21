/*
 * Builds and runs the worker. NewWorker joins the identity to the signal-driven stop token and the
 * poll address. Init ends the process unless all five identity values are set. Run starts the
 * fetching, scheduling, crontab and plugin-check loops, each on its own thread. Run returns only
 * after every loop has returned and the remaining hand-over threads are joined.
 */
#include <mutex>

#include "pkg/util/host.h"
#include "pkg/util/http/http.h"
#include "pkg/util/signal.h"
#include "pkg/worker/worker_impl.h"

namespace vornik::worker {

WorkerImpl::WorkerImpl(Identity id, std::stop_token ctx, std::string pollAddress)
    : hostname_(util::Hostname()),
      platform_(util::OSName()),
      id_(std::move(id)),
      logger_(log::WithField("stage", "worker")),
      ctx_(std::move(ctx)),
      client_(util::http::NewHttpResquest(std::move(pollAddress), "POST")),
      cm_(NewCronManager()) {}

Worker& WorkerImpl::Init() {
  if (!id_.address.empty() && !id_.instanceID.empty() && !id_.assistID.empty() &&
      !id_.accessKey.empty() && !id_.secretKey.empty()) {
    return *this;
  }
  // The secret key is logged only as a mask, or as empty when it is missing.
  logger_.WithField("address", id_.address)
      .WithField("instance id", id_.instanceID)
      .WithField("assist id", id_.assistID)
      .WithField("access key", id_.accessKey)
      .WithField("secret key", id_.secretKey.empty() ? "" : "******")
      .Fatal("args illegal");
}

void WorkerImpl::Run() {
  logger_.Info("start poll");
  struct Loop {
    void (WorkerImpl::*body)();
    const char* start;
    const char* stop;
  };
  static constexpr Loop kLoops[] = {
      {&WorkerImpl::Fetch, "start fetching", "stop fetching"},
      {&WorkerImpl::Schedule, "start scheduling", "stop scheduling"},
      {&WorkerImpl::Crontab, "start crontab", "stop crontab"},
      {&WorkerImpl::Check, "start checking plugin", "stop checking plugin"},
  };
  {
    // Leaving this block destroys the jthreads, which joins them. Their own stop requests are not
    // seen by the loop bodies, which end through ctx_. Each lambda refers to an entry of the
    // static table, which outlives the threads.
    std::vector<std::jthread> threads;
    for (const Loop& loop : kLoops) {
      threads.emplace_back([this, &loop] {
        logger_.Info(loop.start);
        (this->*loop.body)();
        logger_.Info(loop.stop);
      });
    }
  }  // joins all four
  // This runs only once no loop is left to start new hand-overs.
  JoinFinishedHandOvers(/*all=*/true);
  logger_.Info("stop poll");
}

std::unique_ptr<Worker> NewWorker(std::string address, std::string instanceID, std::string assistID,
                                  std::string accessKey, std::string secretKey) {
  std::stop_token ctx = util::SetupSignalHandler();
  return std::make_unique<WorkerImpl>(
      WorkerImpl::Identity{std::move(address), std::move(instanceID), std::move(assistID),
                           std::move(accessKey), std::move(secretKey)},
      std::move(ctx), util::http::GetPoll());
}

}  // namespace vornik::worker
