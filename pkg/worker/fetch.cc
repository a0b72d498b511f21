// The fetching loop: gathers results from the other loops, polls the server at
// least every fetch interval, and hands answers with tasks to the scheduler.
#include <chrono>

#include "pkg/util/http/sign.h"
#include "pkg/util/memory.h"
#include "pkg/version/version.h"
#include "pkg/worker/worker_impl.h"

namespace vornik::worker {
namespace {

// Adds the current lengths of the three queues the fetching loop reads to a log entry.
log::Entry WithQueueLengths(const log::Entry& e, std::size_t notify, std::size_t cron,
                            std::size_t plugin) {
  return e.WithField("cNotify", notify).WithField("cronManager", cron).WithField("cPlugin", plugin);
}

void LogPluginBatch(const std::vector<PollPlugin>& batch, bool run) {
  auto entry = log::WithField("stage", "fetch");
  // Skips building the per-plugin fields and encoding the data when debug output is off.
  if (!entry.Enabled(log::Level::kDebug)) return;
  for (const auto& p : batch) {
    // With run set, each plugin's Run result is logged, otherwise its Check result; a missing
    // result is logged as null.
    const auto& data = run ? p.Run : p.Check;
    entry.WithField("plugin id", p.ID)
        .WithField("plugin name", p.Name)
        .WithField("plugin version", p.Version)
        .WithField("plugin data", log::Json{data ? EncodePluginData(*data) : "null"})
        .Debug("upload plugin status");
  }
}

}  // namespace

// The request carries this instance's identity, the agent version, the given task statuses and the
// plugin results. Plugins stays unset when no batch was received.
PollRequest WorkerImpl::BuildRequest(std::vector<PollTask> tasks,
                                     std::optional<std::vector<PollPlugin>> plugins) const {
  PollRequest req;
  req.Instance = PollInstance{id_.instanceID, id_.assistID, hostname_, platform_};
  req.Helper = PollHelper{version::Version};
  req.Tasks = std::move(tasks);
  req.Plugins = std::move(plugins);
  return req;
}

void WorkerImpl::Fetch() {
  const log::Entry fetchLog = log::WithField("stage", "fetch");
  // Statuses are kept until a poll succeeds, so after a failed poll they go out again with the
  // next request.
  std::vector<PollTask> pending;  // delivered by the next successful poll
  auto& cronChan = cm_->GetChan();
  bool startedUp = false;
  while (!ctx_.stop_requested()) {
    WithQueueLengths(logger_, cNotify.Len(), cronChan.Len(), cPlugin.Len())
        .Debug("show channel length");

    std::optional<PollResult> notified;
    std::optional<PluginPollResult> cronBatch;
    std::optional<PluginPollResult> checkBatch;
    // Waits up to fetchInterval_ for any of the three queues. A received item triggers a poll at
    // once; otherwise the poll happens when the wait ends. fired indexes the cases in argument
    // order.
    int fired = util::Select(
        std::chrono::steady_clock::now() + fetchInterval_, util::RecvCase(cNotify, &notified),
        util::RecvCase(cronChan, &cronBatch), util::RecvCase(cPlugin, &checkBatch));
    std::optional<std::vector<PollPlugin>> plugins;
    // Each pass takes from one queue only: notified task statuses join pending, while a cron or
    // check batch is sent once, as this request's plugins.
    if (fired == 0 && notified) {
      for (auto& r : notified->Results) {
        fetchLog.WithField("task id", r.ID)
            .WithField("task name", r.Name)
            .WithField("task status", r.Status)
            .Info("upload");
        pending.push_back(std::move(r));
      }
    } else if (fired == 1 && cronBatch) {
      LogPluginBatch(cronBatch->Results, /*run=*/true);
      plugins = std::move(cronBatch->Results);
    } else if (fired == 2 && checkBatch) {
      LogPluginBatch(checkBatch->Results, /*run=*/false);
      plugins = std::move(checkBatch->Results);
    } else {
      fetchLog.Debug("start next fetch");
    }

    WithQueueLengths(logger_, cNotify.Len(), cronChan.Len(), cPlugin.Len())
        .Debug("show channel remain");

    // pending is copied, not moved, so it survives a failed poll.
    PollRequest req = BuildRequest(pending, std::move(plugins));
    std::string body = EncodePollRequest(req);
    if (std::optional<PollRespData> data = poll(body)) {
      if (fetchLog.Enabled(log::Level::kDebug)) {
        fetchLog.WithField("request", log::Json{body})
            .WithField("response", log::Json{EncodeMaskedRespData(*data)})
            .Debug("end poll");
      }
      // After a successful poll the delivered statuses are dropped, and every task in the answer
      // is queued as running for the next request.
      pending.clear();
      for (const auto& t : data->Tasks) {
        PollTask running;
        running.ID = t.ID;
        running.Name = t.Name;
        running.Status = kStatusRunning;
        pending.push_back(std::move(running));
      }
      // Answers without tasks are never handed to the scheduling loop.
      if (!data->Tasks.empty()) HandOver(std::move(*data));
    }
    if (!startedUp) {
      // Start-up (the loops' first passes, the connection's set-up) is over:
      // its code need not stay in the resident set.
      startedUp = true;
      // Runs once, after the first pass, whether or not that pass's poll succeeded.
      logger_.WithField("KiB", util::DropStartupCode()).Debug("dropped start-up code");
    }
    // Reaps the hand-over threads whose send has finished; erasing a jthread joins it, which
    // returns at once for a finished one.
    JoinFinishedHandOvers(/*all=*/false);
    fetchLog.Debug("end fetch");
  }
}

// Puts the answer on cTask from a thread of its own, so that a busy scheduling
// loop never holds up polling. The send gives up when the worker stops.
void WorkerImpl::HandOver(PollRespData data) {
  // done lets JoinFinishedHandOvers pick out finished threads without blocking on the others.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, done, data = std::move(data)]() mutable {
    if (!cTask.Send(std::move(data), ctx_)) {
      logger_.WithField("stage", "fetch").Warn("drop tasks of an answer: agent stopping");
    }
    done->store(true);
  });
  handOvers_.push_back(HandOverThread{std::move(done), std::move(t)});
}

void WorkerImpl::JoinFinishedHandOvers(bool all) {
  // With all set, every hand-over is erased, and each jthread's destructor then waits for its send
  // to end.
  std::erase_if(handOvers_, [all](HandOverThread& h) { return all || h.done->load(); });
}

std::optional<PollRespData> WorkerImpl::poll(const std::string& data) {
  // Signs the body with the secret key and the current time; the timestamp and signature go into
  // the request headers together with the access key.
  util::http::SignedRequest signed_req =
      util::http::Sign(id_.secretKey, data, std::chrono::system_clock::now());
  const log::Entry entry = logger_.WithField("address", id_.address)
                               .WithField("timestamp", signed_req.timestamp)
                               .WithField("signature", signed_req.signature)
                               .WithField("accesskey", id_.accessKey);
  client_.WithHeaders(signed_req.Headers(id_.accessKey)).WithBody(std::move(signed_req.body));
  auto body = client_.Do();
  if (!body) {
    entry.Error(body.error().message());
    return std::nullopt;
  }
  auto resp = DecodePollResponse(*body);
  if (!resp) {
    entry.Error(resp.error().message());
    return std::nullopt;
  }
  // A decoded response with a nonzero Code counts as a failed poll, like a transport or decode
  // error: each case logs and returns nullopt, so the caller keeps its pending statuses.
  if (resp->Code != 0) {
    entry.WithField("code", resp->Code)
        .WithField("message", resp->Message)
        .Error("receive invalid resp code");
    return std::nullopt;
  }
  return std::move(resp->Data);
}

}  // namespace vornik::worker
