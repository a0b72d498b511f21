// Wall-clock source, so that cron scheduling and log rotation can be tested
// with a fake clock instead of sleeps.
#pragma once

#include <chrono>

namespace vornik::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real clock. Thread-safe; lives for the whole process.
const Clock& SystemClock();

}  // namespace vornik::util
