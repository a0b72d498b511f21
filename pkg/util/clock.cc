#include "pkg/util/clock.h"

namespace vornik::util {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

const Clock& SystemClock() {
  // Never destroyed: threads still running while the process exits (cron runs
  // dropping their results, say) read it through the logger.
  static const RealClock* const clock = new RealClock;
  return *clock;
}

}  // namespace vornik::util
