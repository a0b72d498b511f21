// Runs programs as child processes under a time limit and collects their
// output in memory.
//
// Every child gets: stdin from /dev/null; no descriptors but 0, 1 and 2; an
// empty signal mask with SIGINT, SIGTERM and SIGPIPE at their default action;
// the parent's working directory, user and process group. A program name
// without "/" is looked up in the parent's PATH (also when WithEnv gives the
// child another environment). At the time limit only the child itself is
// killed with SIGKILL; descendants that keep its output open after it ended
// delay the call by at most kOutputGrace (kKilledOutputGrace after a kill).
//
// Error texts: "exit status N", "signal: <name>" (+ " (core dumped)"),
// kDeadlineExceeded, and start errors such as
// `exec: "foo": executable file not found in $PATH` or
// "fork/exec /x/y: permission denied".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/fd.h"
#include "pkg/util/status.h"

namespace vornik::util {

inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

// Output kept per stream of one run: the first kMaxOutput bytes, then
// kOutputCutMarker; the rest is read and dropped so the child is not blocked.
inline constexpr std::size_t kMaxOutput = 16u << 20;
inline constexpr char kOutputCutMarker[] = "\n[output cut: more than 16 MiB]\n";

// How long output is still read after the child ended, for descendants that
// hold its pipes open.
inline constexpr std::chrono::milliseconds kOutputGrace{500};
// The same after the child was killed at its limit: the call is already late
// and what orphans print then is rarely wanted, so the limit is kept tight.
inline constexpr std::chrono::milliseconds kKilledOutputGrace{100};

// The collected output is returned in every case, also together with an error.
struct ProcessResult {
  std::string output;
  Status status;
};

// A prepared child process bound to a deadline counted from its creation.
// Run it once; owned by one thread.
class ProcessCmd {
 public:
  // The child's environment becomes exactly `env` (NAME=value entries).
  ProcessCmd& WithEnv(std::vector<std::string> env);

  // Starts the child with stdout and stderr into one buffer (interleaved in
  // the order written) and waits for it. A failed run whose deadline has
  // passed gives kDeadlineExceeded; a deadline already passed at Run never
  // starts the child.
  ProcessResult Run();

 private:
  friend ProcessCmd NewProcessCmd(std::string cmd, std::vector<std::string> args,
                                  std::chrono::nanoseconds timeout);
  ProcessCmd(std::string cmd, std::vector<std::string> args,
             std::chrono::steady_clock::time_point deadline);

  std::string cmd_;
  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> env_;
  std::chrono::steady_clock::time_point deadline_;
  bool started_ = false;
};

// Prepares `cmd` with `args`; the time limit starts now. Nothing is started.
ProcessCmd NewProcessCmd(std::string cmd, std::vector<std::string> args,
                         std::chrono::nanoseconds timeout);

// Runs `command` with `args` and the parent's environment; returns standard
// output alone (standard error is discarded). On any failure the output is
// empty; a child killed at the limit gives "signal: killed", a limit <= 0
// gives kDeadlineExceeded without starting anything.
ProcessResult ExecShell(std::chrono::nanoseconds timeout, std::string command,
                        std::vector<std::string> args);

// A temporary file that is closed and unlinked when the object goes away, on
// every way out. Move-only.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // -1 after Close().
  int fd() const { return fd_.get(); }
  // Closes the descriptor early (e.g. before another program reads the file);
  // the file itself stays until destruction.
  Status Close();

 private:
  friend Result<TempFile> CreateTmpFile();
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void Remove();

  std::string path_;  // empty once moved from
  UniqueFd fd_;
};

// Creates $TMPDIR/temp-<random number> (TMPDIR empty or unset: /tmp)
// exclusively, mode 0600, open for reading and writing.
Result<TempFile> CreateTmpFile();

// Makes sure `fn` exists: creates its missing directories (0755 before umask)
// and an empty file (0666 before umask). An existing file is left untouched,
// and a status check failing for a reason other than absence does nothing.
Status CreateFile(const std::string& fn);

}  // namespace vornik::util
