/*
 * Runs child processes with posix_spawn and collects their output through pipes under a deadline.
 * A command is resolved on PATH and wired to fresh pipes with stdin on /dev/null. It is started
 * with a clean signal state and then watched by a ppoll loop over the pipes and a pidfd until it
 * is reaped and its output drained. The wait status becomes an error text. ProcessCmd runs once
 * and merges stderr into its output; ExecShell discards stderr and clears the output on failure.
 * Also provides self-removing temporary files and file creation with parent directories.
 */
#include "pkg/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "pkg/util/file.h"

// The parent's environment, passed on when no explicit env is given.
extern char** environ;

namespace vornik::util {
namespace {

using Clock = std::chrono::steady_clock;

// stat follows symlinks and directories are refused. AT_EACCESS checks execute permission against
// the effective user and group ids.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Like Go's exec.LookPath, against the parent's PATH.
Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  // An empty PATH entry stands for ".", so "/usr/bin::/bin" searches "/usr/bin", "." and "/bin" in
  // that order.
  while (env != nullptr) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (IsExecutable(candidate)) {
      // A match in a relative directory is an error rather than a path, so a working-directory
      // binary is never run by bare name.
      if (dir[0] != '/') {
        return MakeError("exec: \"" + file +
                         "\": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return MakeError("exec: \"" + file + "\": executable file not found in $PATH");
}

// The wording of Go's signal names: glibc's description with its first letter
// lowered unless it starts an acronym ("CPU", "I/O").
std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  // "Killed" becomes "killed". "CPU time limit exceeded" keeps its capital because its second
  // letter is upper case, and "I/O possible" keeps its capital because of the '/'.
  if (s.size() > 1 && !std::isupper(static_cast<unsigned char>(s[1])) && s[1] != '/') {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// For example, exit 3 gives "exit status 3", and SIGKILL with a core gives "signal: killed (core
// dumped)".
Status WaitStatusError(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return Ok();
    return MakeError("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return MakeError(text);
  }
  return MakeError("exit status unknown");
}

// A pipe whose ends are both >= 3, so that placing them on 1 and 2 in the
// child cannot overwrite one another or stdin.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  for (int& fd : fds) {
    // An end on 0, 1 or 2 is copied to the lowest free descriptor at or above 3 and the original
    // is closed. errno is saved before close can change it.
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int err = errno;
      ::close(fd);
      fd = moved;
      if (moved < 0) {
        ::close(fds[0] == moved ? fds[1] : fds[0]);
        return ErrnoError("pipe", err);
      }
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return Ok();
}

// Pairs each init with its destroy. Copying is deleted so the structures are destroyed exactly
// once.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so go through syscall().
// The descriptor is close-on-exec.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Stream {
  UniqueFd fd;
  // With `cut` set, bytes are still read but no longer stored.
  std::string* sink;  // nullptr: read and discard
  bool cut = false;   // kMaxOutput reached; the rest is read and dropped
};

// Reads what is available; false at end of stream or on a read error.
bool Drain(Stream& s) {
  char buf[64 * 1024];
  ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
  // An interrupted or empty non-blocking read leaves the stream open, while 0 (end of file) or
  // another error closes it.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // Keeps the first kMaxOutput bytes and marks the cut once; the pipe is
  // still drained so the child never blocks on a full pipe.
  if (s.sink != nullptr && !s.cut) {
    const size_t got = static_cast<size_t>(n);
    // min keeps the subtraction from wrapping. With kMaxOutput − 10 bytes stored and 100 arriving,
    // 10 are kept, the marker is added and `cut` is set.
    const size_t room = kMaxOutput - std::min(kMaxOutput, s.sink->size());
    s.sink->append(buf, std::min(room, got));
    if (got > room) {
      s.sink->append(kOutputCutMarker);
      s.cut = true;
    }
  }
  return true;
}

// A negative wait becomes zero so ppoll returns at once. 1.25 s gives {1, 250000000}.
timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>(nsecs.count())};
}

// Starts `cmd` and waits for it and its output. With `err` null, stderr goes
// into `out` through the same pipe.
Status RunChild(const std::string& cmd, const std::vector<std::string>& args,
                const std::vector<std::string>* env, Clock::time_point deadline, std::string* out,
                std::string* err, bool discard_err) {
  // The command is resolved before any pipe exists, so a missing binary returns with nothing to
  // clean up.
  VORNIK_ASSIGN_OR_RETURN(std::string path, LookPath(cmd));

  UniqueFd out_r, out_w, err_r, err_w;
  VORNIK_TRY(MakePipe(out_r, out_w));
  // With `err` null and stderr not discarded, both 1 and 2 go to the output pipe. When discarding,
  // stderr gets its own pipe whose null sink drops the data.
  const bool merged = err == nullptr && !discard_err;
  if (!merged) VORNIK_TRY(MakePipe(err_r, err_w));

  SpawnAttrs sa;
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, merged ? out_w.get() : err_w.get(), 2);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  // Everything is O_CLOEXEC already; this also covers descriptors opened by
  // libraries that did not ask for it.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // The child starts with no blocked signals, and SIGINT, SIGTERM and SIGPIPE reset to default,
  // whatever the parent blocks or ignores.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // argv[0] is the command as given, not the resolved path.
  argv.push_back(const_cast<char*>(cmd.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    envp.reserve(env->size() + 1);
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(),
                         env != nullptr ? envp.data() : environ);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return ErrnoError("fork/exec " + path, rc);
  // The parent's write ends are closed so reads see end of file once the child's copies close.
  out_w.reset();
  err_w.reset();

  // The child stays a zombie until we reap it, so its pid cannot be reused
  // and kill(pid) is safe. The pidfd only lets poll() see the exit. Without
  // pidfd support (kernels before 5.3) fall back to a short wait period.
  UniqueFd pidfd(PidfdOpen(pid));
  const auto fallback_tick = std::chrono::milliseconds(10);

  // When stderr is merged, the second stream has no descriptor and is never polled.
  Stream streams[2] = {{std::move(out_r), out}, {std::move(err_r), err}};
  bool exited = false;
  bool killed = false;
  int wstatus = 0;
  Clock::time_point grace_end{};
  for (;;) {
    bool open_streams = streams[0].fd.valid() || streams[1].fd.valid();
    auto now = Clock::now();
    // After the exit, the loop waits for the pipes to close for at most the grace period, so a
    // descendant holding a pipe cannot stall it.
    if (exited && (!open_streams || now >= grace_end)) break;
    // SIGKILL is sent once, at the deadline. After that no deadline applies to ppoll, only the
    // wait for the exit.
    if (!exited && !killed && now >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3];
    Stream* owners[3] = {};
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (!s.fd.valid()) continue;
      owners[n] = &s;
      fds[n++] = pollfd{s.fd.get(), POLLIN, 0};
    }
    // The pidfd's index in fds, or n when it was not added.
    const nfds_t pid_slot = n;
    if (!exited && pidfd) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};

    std::optional<Clock::duration> wait;
    if (exited) {
      wait = grace_end - now;
    } else if (!killed) {
      wait = deadline - now;
    }
    // Without a pidfd the exit is found by polling waitpid, so ppoll wakes at least every 10 ms.
    if (!exited && !pidfd && (!wait || *wait > fallback_tick)) wait = fallback_tick;
    timespec ts;
    if (wait) ts = ToTimespec(*wait);
    // A null timeout blocks until a pipe or the pidfd is ready.
    int ready = ::ppoll(fds, n, wait ? &ts : nullptr, nullptr);
    // On a ppoll failure the child is killed and reaped so that no zombie is left.
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return ErrnoError("poll", e);
    }

    for (nfds_t i = 0; i < pid_slot; ++i) {
      // Only the stream slots, those below pid_slot, are drained. A stream at end of file or in
      // error has its descriptor closed.
      if (fds[i].revents != 0 && !Drain(*owners[i])) owners[i]->fd.reset();
    }
    bool reap = !exited && (pidfd ? (pid_slot < n && fds[pid_slot].revents != 0) : true);
    if (reap) {
      pid_t r;
      do {
        // With a pidfd, waitpid runs only after the pidfd showed the exit, so blocking returns at
        // once. Without one, WNOHANG returns 0 while the child still runs.
        r = ::waitpid(pid, &wstatus, pidfd ? 0 : WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid || r < 0) {
        exited = true;
        // The grace period starts at the reap and is kKilledOutputGrace when the child was killed.
        grace_end = Clock::now() + (killed ? kKilledOutputGrace : kOutputGrace);
        if (r < 0) return ErrnoError("wait", errno);
      }
    }
  }
  return WaitStatusError(wstatus);
}

// A non-positive limit is a deadline already passed; a huge one saturates.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  auto limit = std::max(timeout, std::chrono::nanoseconds::zero());
  // Saturates instead of overflowing when now + limit would pass the clock's maximum.
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

uint32_t RandomNumber() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    // If getrandom fails, the low 32 bits of the steady clock's tick count are used.
    r = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  }
  return r;
}

}  // namespace

ProcessCmd::ProcessCmd(std::string cmd, std::vector<std::string> args, Clock::time_point deadline)
    : cmd_(std::move(cmd)), args_(std::move(args)), deadline_(deadline) {}

// The deadline is fixed here, so time spent before Run counts against the timeout.
ProcessCmd NewProcessCmd(std::string cmd, std::vector<std::string> args,
                         std::chrono::nanoseconds timeout) {
  auto deadline = DeadlineAfter(timeout);
  return ProcessCmd(std::move(cmd), std::move(args), deadline);
}

ProcessCmd& ProcessCmd::WithEnv(std::vector<std::string> env) {
  env_ = std::move(env);
  return *this;
}

ProcessResult ProcessCmd::Run() {
  ProcessResult result;
  // A ProcessCmd runs once; a second Run returns an error without spawning.
  if (started_) {
    result.status = MakeError("exec: already started");
    return result;
  }
  started_ = true;
  // A deadline that has already passed is reported without starting the child.
  if (Clock::now() >= deadline_) {
    result.status = MakeError(kDeadlineExceeded);
    return result;
  }
  result.status =
      RunChild(cmd_, args_, env_ ? &*env_ : nullptr, deadline_, &result.output, nullptr, false);
  // A failure seen at or after the deadline, such as "signal: killed", is reported as
  // kDeadlineExceeded, and the collected output is kept.
  if (!result.status && Clock::now() >= deadline_) result.status = MakeError(kDeadlineExceeded);
  return result;
}

ProcessResult ExecShell(std::chrono::nanoseconds timeout, std::string command,
                        std::vector<std::string> args) {
  ProcessResult result;
  // A zero or negative timeout fails before the command is looked up.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    result.status = MakeError(kDeadlineExceeded);
    return result;
  }
  auto deadline = DeadlineAfter(timeout);
  // Stderr is discarded, and only stdout reaches the result.
  result.status = RunChild(command, args, nullptr, deadline, &result.output, nullptr, true);
  if (!result.status) result.output.clear();
  return result;
}

// The current file is removed first. The other object is left with an empty path, so its
// destructor unlinks nothing.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
  // Remove closes before unlinking. It may be called again because the path is cleared.
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status TempFile::Close() {
  if (!fd_) return Ok();
  // The descriptor is released before close, so it is not closed a second time even when close
  // fails. The file stays on disk until Remove.
  if (::close(fd_.release()) != 0) return ErrnoError("close " + path_, errno);
  return Ok();
}

Result<TempFile> CreateTmpFile() {
  const char* env = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp. One trailing slash is trimmed, but a lone "/" is kept.
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/temp-" + std::to_string(RandomNumber());
    // O_EXCL makes the open fail with EEXIST when the name exists, and the loop then tries another
    // random name, up to 10000 times. Any other error returns at once.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), UniqueFd(fd));
    if (errno != EEXIST) return ErrnoError("open " + path, errno);
  }
  return ErrnoError("createtemp " + dir + "/temp-*", EEXIST);
}

Status CreateFile(const std::string& fn) {
  struct stat st;
  if (::stat(fn.c_str(), &st) == 0) return Ok();
  // A stat failure other than ENOENT also returns Ok without creating anything.
  if (errno != ENOENT) return Ok();
  size_t slash = fn.rfind('/');
  if (slash != std::string::npos) {
    // Parent directories are created with mode 0755, and a file directly under the root uses "/".
    VORNIK_TRY(MakeDirAll(slash == 0 ? "/" : fn.substr(0, slash), 0755));
  }
  // The file is checked again after creating directories, so one that appeared meanwhile is not
  // truncated.
  if (::stat(fn.c_str(), &st) == 0) return Ok();
  // The new file is opened with mode 0666, which the umask reduces, and is closed at once, leaving
  // it empty.
  int fd = ::open(fn.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoError("open " + fn, errno);
  ::close(fd);
  return Ok();
}

}  // namespace vornik::util
