// The logger object behind entries: the level and where records go. The
// process has one (DefaultCore(), used by the free functions of log.h); tests
// make their own with a fake clock and a captured error stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/status.h"

namespace vornik::log {

// One field of an entry; entries share the rest of the list.
struct FieldNode {
  std::string key;
  Value value;
  std::shared_ptr<const FieldNode> next;
};

class Core {
 public:
  struct Options {
    const util::Clock* clock = nullptr;  // null: util::SystemClock(); must outlive the core
    int errFd = 2;                       // "standard error"; not owned
  };

  // Plain text lines on errFd, info level.
  Core() : Core(Options{}) {}
  explicit Core(Options options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The work of InitLogging, returning the set-up error instead of exiting.
  // On error nothing changes.
  util::Status Init(const std::string& logDir, const std::string& logName, uint32_t logLevel,
                    std::chrono::nanoseconds logAge, std::chrono::nanoseconds logRotate);

  void SetLevel(uint32_t level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Formats and writes one record when the level admits it. A failed file
  // write prints "Failed to fire hook: <error>" on errFd; the record is lost.
  void Write(Level level, std::string_view msg, const std::source_location& loc,
             const FieldNode* fields);

  // An entry without fields bound to this core.
  Entry Logger() { return Entry(this, nullptr); }

  // Stops the log file's background deletion (joins its thread); logging
  // itself keeps working. Run at process exit for the default core.
  void Shutdown();

 private:
  struct Output;

  const util::Clock& clock_;
  const int errFd_;
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::kInfo)};
  std::mutex mu_;                   // guards output_ (the pointer, not the object)
  std::shared_ptr<Output> output_;  // the object serialises its own writes
};

// The process-wide core; never destroyed, so records logged during exit are
// still safe.
Core& DefaultCore();

}  // namespace vornik::log
