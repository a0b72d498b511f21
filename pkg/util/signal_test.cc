#include "pkg/util/signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <utility>

namespace vornik::util {
namespace {

// Reads one byte, waiting at most 30 s; 0 on time-out or end of stream.
char ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// In a forked child: set up the handler, report 'r' when ready and 's' when
// the token stops, then idle until a signal ends the process.
pid_t StartWatchedChild(int report_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  BlockShutdownSignals();
  std::stop_token token = SetupSignalHandler();
  std::stop_callback on_stop(token, [report_fd] { (void)!::write(report_fd, "s", 1); });
  (void)!::write(report_fd, "r", 1);
  for (;;) ::pause();
}

TEST(SignalTest, FirstSignalStopsTokenSecondExitsOne) {
  for (auto [first, second] :
       {std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = StartWatchedChild(fds[1]);
    ASSERT_GT(child, 0);
    ::close(fds[1]);
    ASSERT_EQ(ReadByte(fds[0]), 'r');
    ASSERT_EQ(::kill(child, first), 0);
    EXPECT_EQ(ReadByte(fds[0]), 's');
    ASSERT_EQ(::kill(child, second), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ::close(fds[0]);
  }
}

TEST(SignalTest, WatchSignalsCallsRepeatHandlerForLaterSignals) {
  // In a child too: a watcher lives until its process ends.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int report = fds[1];
    std::stop_token token = WatchSignals({SIGUSR1}, [report] { (void)!::write(report, "x", 1); });
    std::stop_callback on_stop(token, [report] { (void)!::write(report, "s", 1); });
    (void)!::write(report, "r", 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  ASSERT_EQ(ReadByte(fds[0]), 'r');
  for (char want : {'s', 'x', 'x'}) {
    ASSERT_EQ(::kill(child, SIGUSR1), 0);
    EXPECT_EQ(ReadByte(fds[0]), want);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
}

}  // namespace
}  // namespace vornik::util
