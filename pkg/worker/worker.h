// The agent's long-running worker: four loops (fetching, scheduling, crontab,
// plugin checks) linked by bounded queues, stopped by the first SIGINT/SIGTERM.
#pragma once

#include <memory>
#include <string>

namespace vornik::worker {

class Worker {
 public:
  virtual ~Worker() = default;
  // Ends the process with the fatal record "args illegal" when an identity
  // value is missing.
  virtual Worker& Init() = 0;
  // Runs the four loops until the process is told to stop.
  virtual void Run() = 0;
};

std::unique_ptr<Worker> NewWorker(std::string address, std::string instanceID, std::string assistID,
                                  std::string accessKey, std::string secretKey);

}  // namespace vornik::worker
