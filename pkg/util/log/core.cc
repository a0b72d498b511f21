/*
 * Routes each log record to one of three outputs: plain text on the error descriptor before
 * set-up, JSON on it after an Init without a directory, or JSON lines through a RotateWriter into
 * a created log file. Init builds a whole new Output and swaps the shared pointer under mu_ only
 * after every step succeeded. Write copies that pointer under the lock, formats outside it and
 * serialises console writes with the Output's own mutex, so a record in flight keeps the Output it
 * started with. Shutdown stops the file writer's cleanup, and an exit guard runs it for the
 * default core.
 */
#include "pkg/util/log/core.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "pkg/util/log/format.h"
#include "pkg/util/log/rotate.h"

namespace vornik::log {
namespace {

enum class Mode { kText, kJsonConsole, kJsonFile };

// Loops because write may accept only part of the data. EINTR is retried; any other error drops
// the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Lexical clean-up of a path: duplicate separators, "." and ".." elements
// and trailing separators removed.
std::string CleanPath(std::string_view path) {
  // For example, "a//b/./../c/" gives "a/c". A rooted "/.." stays "/", while an unrooted "../x"
  // keeps its "..".
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Creates the parents first by recursing on the part before the last slash. EEXIST is accepted, so
// a directory made between stat and mkdir is not an error.
util::Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Ok();
    return util::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) VORNIK_TRY(MkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::ErrnoError("mkdir " + dir, errno);
  }
  return util::Ok();
}

// Makes sure `fn` and its directory exist; an existing file is left alone.
util::Status CreateFile(const std::string& fn) {
  struct stat st {};
  if (::stat(fn.c_str(), &st) == 0 || errno != ENOENT) return util::Ok();
  size_t slash = fn.rfind('/');
  if (slash != std::string::npos && slash > 0) VORNIK_TRY(MkdirAll(fn.substr(0, slash)));
  // Checked again once the directories exist, so a file created meanwhile is not truncated by the
  // open below.
  if (::stat(fn.c_str(), &st) == 0) return util::Ok();
  int fd = ::open(fn.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::ErrnoError("open " + fn, errno);
  ::close(fd);
  return util::Ok();
}

}  // namespace

struct Core::Output {
  Mode mode = Mode::kText;
  std::unique_ptr<RotateWriter> writer;  // kJsonFile only
  std::mutex mu;                         // one record at a time on the console
};

Core::Core(Options options)
    : clock_(options.clock != nullptr ? *options.clock : util::SystemClock()),
      errFd_(options.errFd),
      output_(std::make_shared<Output>()) {}

Core::~Core() = default;

util::Status Core::Init(const std::string& logDir, const std::string& logName, uint32_t logLevel,
                        std::chrono::nanoseconds logAge, std::chrono::nanoseconds logRotate) {
  auto output = std::make_shared<Output>();
  output->mode = Mode::kJsonConsole;
  if (!logDir.empty()) {
    std::string fn = CleanPath(logDir + "/" + logName + ".log");
    // The file name becomes the prefix of the pattern handed to RotateWriter::New, so a '%' in it
    // would mix with the pattern's own % sequences.
    if (fn.find('%') != std::string::npos) {
      return util::MakeError("log dir and log name must not contain \"%\": " + fn);
    }
    VORNIK_TRY(CreateFile(fn));
    VORNIK_ASSIGN_OR_RETURN(
        output->writer,
        RotateWriter::New(fn + ".%Y%m%d%H%M%S", RotateOptions{fn, logAge, logRotate, &clock_}));
    output->mode = Mode::kJsonFile;
  }
  // The level is set only after the file set-up succeeded, so a failed Init leaves it unchanged as
  // well.
  SetLevel(logLevel);
  std::lock_guard lock(mu_);
  output_ = std::move(output);
  return util::Ok();
}

void Core::Write(Level level, std::string_view msg, const std::source_location& loc,
                 const FieldNode* fields) {
  // Checked before any locking or formatting, so a disabled level costs one atomic load.
  if (!Enabled(level)) return;
  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(mu_);
    output = output_;
  }
  Record record{clock_.Now(), level, msg, loc, {}};
  // The list runs newest first, so the first of a name is the one that counts.
  for (const FieldNode* f = fields; f != nullptr; f = f->next.get()) {
    // The check is quadratic in the number of fields but needs no set. A later, older entry of the
    // same name is dropped.
    bool seen = false;
    for (const auto& [key, value] : record.fields) seen = seen || key == f->key;
    if (!seen) record.fields.emplace_back(f->key, &f->value);
  }
  std::string line;
  switch (output->mode) {
    case Mode::kText:
      line = FormatText(record);
      break;
    case Mode::kJsonConsole:
      line = FormatJson(record, FilePath::kBase);
      break;
    case Mode::kJsonFile:
      line = FormatJson(record, FilePath::kFull);
      // A failed file write is reported once on errFd; the record itself is not retried.
      if (auto st = output->writer->Write(line); !st) {
        WriteAll(errFd_, "Failed to fire hook: " + st.error().message() + "\n");
      }
      // File mode returns here, so it never takes output->mu.
      return;
  }
  // Held only for the write, so concurrent records reach errFd as whole lines.
  std::lock_guard lock(output->mu);
  WriteAll(errFd_, line);
}

void Core::Shutdown() {
  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(mu_);
    output = output_;
  }
  if (output->writer) output->writer->StopCleanup();
}

Core& DefaultCore() {
  // Allocated and never freed, so the core outlives every static destructor that might still log.
  static Core* const core = new Core();
  return *core;
}

namespace {
// Joins the default core's background thread when the process exits normally.
struct ExitGuard {
  ~ExitGuard() { DefaultCore().Shutdown(); }
} exitGuard;
}  // namespace

}  // namespace vornik::log
