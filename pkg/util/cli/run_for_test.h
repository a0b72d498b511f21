// Test helper: runs a program with an explicit argument list and environment
// and collects its exit status, standard output and standard error apart.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vornik::testing {

struct ProgramOutput {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
};

// Kills the program when it has not ended within `limit`.
inline ProgramOutput RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {},
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
  ProgramOutput result;
  int out[2], err[2];
  // Any setup failure returns status -1 with no output.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child cannot block waiting for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The dup2 copies on descriptors 1 and 2 lose close-on-exec, while the original pipe ends are
  // closed at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets exactly env. An empty list gives it an empty environment.
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so that reads reach end-of-file once the child's copies are
  // closed.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* bufs[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are drained together, so the child never blocks on a full pipe while the other is
    // being read.
    while (open_count > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // After the kill the loop stops reading, and waitpid below still reaps the child. A killed
        // child does not exit normally, so status stays -1.
        kill(pid, SIGKILL);
        break;
      }
      // A failed poll, such as one interrupted by a signal, is retried with the time left
      // recomputed.
      if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          bufs[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int wstatus = 0;
    // Retries only when interrupted. The child is reaped only if the spawn succeeded.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  }
  close(out[0]);
  close(err[0]);
  return result;
}

}  // namespace vornik::testing
