// Shutdown signals: SIGINT and SIGTERM are blocked in every thread and taken
// in one place with sigwait, never handled in an asynchronous handler.
#pragma once

#include <functional>
#include <initializer_list>
#include <stop_token>

namespace vornik::util {

// Blocks SIGINT and SIGTERM in the calling thread. main() calls it first, so
// every thread started later inherits the mask.
void BlockShutdownSignals();

// Starts (once per process; later calls return the same token) a watcher
// thread for SIGINT and SIGTERM: the first signal requests stop on the
// returned token, the second ends the process at once with _exit(1). The
// watcher lives until the process ends.
std::stop_token SetupSignalHandler();

// The mechanism under SetupSignalHandler, for any signal set: blocks
// `signals` in the calling thread and starts a watcher thread that lives until
// the process ends. The first delivery requests stop on the returned token;
// every later one calls `on_repeat` on the watcher thread.
std::stop_token WatchSignals(std::initializer_list<int> signals, std::function<void()> on_repeat);

}  // namespace vornik::util
