#include "pkg/util/signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace vornik::util {
namespace {

void Block(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, nullptr); }

}  // namespace

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  Block(set);
}

std::stop_token WatchSignals(std::initializer_list<int> signals, std::function<void()> on_repeat) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // Blocked here first so the signal cannot kill the process before the
  // watcher waits for it; the watcher inherits the mask.
  Block(set);
  std::stop_source source;
  // The watcher is never joined: it sits in sigwait until the process ends,
  // so it is kept in a list that is never destroyed.
  static std::mutex mu;
  static auto* watchers = new std::vector<std::jthread*>();  // guarded by mu
  std::lock_guard lock(mu);
  watchers->push_back(new std::jthread([set, source, on_repeat = std::move(on_repeat)]() mutable {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        source.request_stop();
      } else {
        on_repeat();
      }
    }
  }));
  return source.get_token();
}

std::stop_token SetupSignalHandler() {
  static const std::stop_token token = WatchSignals({SIGINT, SIGTERM}, [] { ::_exit(1); });
  return token;
}

}  // namespace vornik::util
