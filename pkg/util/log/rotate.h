// A log file writer that starts a new file every rotation period, keeps a
// symlink to the current file and deletes old files in the background.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/clock.h"
#include "pkg/util/status.h"

namespace vornik::log {

struct RotateOptions {
  // Replaced by a symlink to the current file (target: its base name) each
  // time a new file is opened. Empty: no link.
  std::string linkName;
  // Files matching the pattern (each conversion read as "*"), except names
  // ending in "_lock" or "_symlink", whose mtime is not later than now - maxAge
  // are deleted when a new file is opened. <= 0 means 7 days.
  std::chrono::nanoseconds maxAge{0};
  // Period start = local wall time truncated to a multiple of the period,
  // counted from year 1 as if local time were UTC. < 0 counts as 0, which
  // changes the name every second.
  std::chrono::nanoseconds rotation{0};
  // Source of "now" for periods and ages; must outlive the writer.
  const util::Clock* clock = nullptr;  // null: util::SystemClock()
};

// Thread-safe. The current file stays open between writes. The deleting
// thread is stopped and joined by the destructor.
class RotateWriter {
 public:
  // `pattern` is an strftime pattern applied to the period start, e.g.
  // "/var/log/app.log.%Y%m%d%H%M%S"; its directory part must hold no "%".
  // Nothing is created on disk here.
  static util::Result<std::unique_ptr<RotateWriter>> New(std::string pattern,
                                                         RotateOptions options);
  ~RotateWriter();
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;

  // Appends `data` with one write to the current period's file, opening it
  // (append, create 0644) first when the period changed. Errors name the file.
  util::Status Write(std::string_view data);

  // The file name for instant `t`.
  std::string FileNameAt(std::chrono::system_clock::time_point t) const;

  // Blocks until no deletion is pending or running (used by tests).
  void WaitForCleanup();

  // Stops and joins the deleting thread; later rotations delete nothing.
  // Called by the destructor; safe to call more than once.
  void StopCleanup();

 private:
  RotateWriter(std::string pattern, RotateOptions options);
  void MakeLink(const std::string& file);
  void CleanupLoop(std::stop_token stop);
  void DeleteOld(std::chrono::system_clock::time_point cutoff);

  const std::string pattern_;
  const std::string dir_;
  const std::string globBase_;  // base name with conversions turned into "*"
  const RotateOptions options_;
  const util::Clock& clock_;

  std::mutex writeMu_;  // guards the two below; held for one whole write
  std::string currentName_;
  int fd_ = -1;

  std::mutex cleanupMu_;  // guards the three below
  std::condition_variable_any cleanupCv_;
  std::optional<std::chrono::system_clock::time_point> pendingCutoff_;
  bool cleaning_ = false;
  bool stopped_ = false;

  std::jthread cleaner_;  // last member: started after, stopped before the rest
};

// The start of the period holding `t` as the wall time of that start (the
// broken-down fields are in local time, returned in a tm as if UTC).
struct tm PeriodStart(std::chrono::system_clock::time_point t, std::chrono::nanoseconds period);

}  // namespace vornik::log
