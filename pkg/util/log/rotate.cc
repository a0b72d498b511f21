/*
 * Writes log data to time-named files: each Write derives a name from the period holding the
 * clock's now, reopens when the name changes, repoints the link and passes an age cutoff to a
 * background thread that deletes matching old files. Writers serialise on writeMu_; writers and
 * the cleaner meet only through cleanupMu_, the condition variable and pendingCutoff_, which holds
 * only the latest cutoff, so rotations faster than cleaning collapse into one pass. PeriodStart
 * maps an instant to the local wall time at the start of its period, and FileNameAt formats that
 * with strftime.
 */
#include "pkg/util/log/rotate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vornik::log {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Seconds from 0001-01-01 to 1970-01-01, the origin that periods count from.
constexpr int64_t kYearOneToUnixSeconds = 62135596800;

// Nanoseconds since year 1 are about 6.2e19, past int64's 9.2e18, so the arithmetic needs 128
// bits.
__extension__ typedef __int128 Int128;

// "app.log" gives ".", "/app.log" gives "/", "/x/app.log" gives "/x".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The base name of an strftime pattern as an fnmatch pattern: every conversion
// becomes "*", literal text is escaped.
std::string GlobOf(std::string_view base) {
  // "app.log.%Y%m%d" becomes "app.log.***"; "%%" becomes a literal "%", and a lone trailing "%"
  // stays as is.
  std::string glob;
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    if (c == '%' && i + 1 < base.size()) {
      ++i;
      if (base[i] == '%') {
        glob += '%';
      } else {
        glob += '*';
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') glob += '\\';
    glob += c;
  }
  return glob;
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// In UTC, 2024-03-05T23:59:59 with a 24h period gives 2024-03-05 00:00:00, since 62135596800 is a
// whole number of days; with tm_gmtoff +3600 and 23:30 UTC the local time is 00:30, giving the
// next day at 00:00.
struct tm PeriodStart(system_clock::time_point t, nanoseconds period) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  localtime_r(&secs, &local);
  // Wall-clock nanoseconds since 0001-01-01 as if the local time were UTC.
  Int128 wall = Int128(ns) + Int128(local.tm_gmtoff) * 1000000000 +
                Int128(kYearOneToUnixSeconds) * 1000000000;
  // A period of zero or less leaves the wall time as is, so the result is the local second itself.
  if (period.count() > 0) {
    Int128 p = period.count();
    Int128 rem = wall % p;
    // % truncates toward zero, so a negative remainder is shifted up to floor to the period.
    if (rem < 0) rem += p;
    wall -= rem;
  }
  Int128 wallSecs = wall / 1000000000;
  // Division truncates toward zero; this makes it a floor for negative values.
  if (wall % 1000000000 < 0) --wallSecs;
  // gmtime_r of the shifted value yields fields equal to the local wall clock at the period start.
  time_t unixWall = static_cast<time_t>(wallSecs - kYearOneToUnixSeconds);
  struct tm out {};
  gmtime_r(&unixWall, &out);
  return out;
}

util::Result<std::unique_ptr<RotateWriter>> RotateWriter::New(std::string pattern,
                                                              RotateOptions options) {
  if (pattern.empty() || DirName(pattern).find('%') != std::string::npos) {
    return util::MakeError("invalid log file pattern: " + pattern);
  }
  std::unique_ptr<RotateWriter> writer(new RotateWriter(std::move(pattern), std::move(options)));
  // strftime returns 0 when the name does not fit or is empty, so an unusable pattern is rejected
  // here rather than at the first write.
  if (writer->FileNameAt(writer->clock_.Now()).empty()) {
    return util::MakeError("invalid log file pattern: " + writer->pattern_);
  }
  return writer;
}

RotateWriter::RotateWriter(std::string pattern, RotateOptions options)
    : pattern_(std::move(pattern)),
      dir_(DirName(pattern_)),
      globBase_(GlobOf(BaseOf(pattern_))),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : util::SystemClock()),
      cleaner_([this](std::stop_token stop) { CleanupLoop(stop); }) {}

RotateWriter::~RotateWriter() {
  // The cleaner is stopped first so it no longer touches members being destroyed.
  StopCleanup();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotateWriter::FileNameAt(system_clock::time_point t) const {
  struct tm start = PeriodStart(t, options_.rotation);
  // Four bytes per pattern character plus 64 leaves room for expanded conversions; on overflow
  // strftime returns 0 and the name is empty.
  std::vector<char> buf(pattern_.size() * 4 + 64);
  size_t n = strftime(buf.data(), buf.size(), pattern_.c_str(), &start);
  return std::string(buf.data(), n);
}

util::Status RotateWriter::Write(std::string_view data) {
  std::lock_guard lock(writeMu_);
  system_clock::time_point now = clock_.Now();
  std::string name = FileNameAt(now);
  // On a failed open the old descriptor and name stay, so the next write retries the open.
  if (fd_ < 0 || name != currentName_) {
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return util::ErrnoError("open " + name, errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    currentName_ = name;
    MakeLink(name);
    nanoseconds maxAge = options_.maxAge.count() > 0 ? options_.maxAge : std::chrono::hours(24 * 7);
    {
      std::lock_guard cleanupLock(cleanupMu_);
      // After StopCleanup no cutoff is queued; otherwise a newer cutoff replaces any pending one.
      if (!stopped_)
        pendingCutoff_ = now - std::chrono::duration_cast<system_clock::duration>(maxAge);
    }
    cleanupCv_.notify_all();
  }
  while (!data.empty()) {
    // The loop resumes after partial writes and retries on EINTR; bytes already written stay in
    // the file when an error is returned.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// Failures are ignored: the record still goes to the period's file.
void RotateWriter::MakeLink(const std::string& file) {
  if (options_.linkName.empty()) return;
  // A link in the same directory gets a relative target, so the directory can move without
  // breaking it.
  std::string target = DirName(options_.linkName) == dir_ ? BaseOf(file) : file;
  std::string tmp = options_.linkName + "_symlink";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), options_.linkName.c_str()) != 0) ::unlink(tmp.c_str());
}

void RotateWriter::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanupMu_);
  // The wait returns false once stop is requested, ending the loop even with work pending.
  while (cleanupCv_.wait(lock, stop, [&] { return pendingCutoff_.has_value(); })) {
    system_clock::time_point cutoff = *pendingCutoff_;
    pendingCutoff_.reset();
    cleaning_ = true;
    // Deletion runs without the lock, so writers queuing a new cutoff are not blocked; cleaning_
    // tells WaitForCleanup a pass is in progress.
    lock.unlock();
    DeleteOld(cutoff);
    lock.lock();
    cleaning_ = false;
    cleanupCv_.notify_all();
  }
  // Stopped: release anyone waiting for work that will not run.
  stopped_ = true;
  pendingCutoff_.reset();
  cleanupCv_.notify_all();
}

void RotateWriter::DeleteOld(system_clock::time_point cutoff) {
  DIR* dir = ::opendir(dir_.c_str());  // glibc opens it O_CLOEXEC
  if (dir == nullptr) return;
  std::vector<std::string> victims;
  // Paths are collected first and unlinked after closedir, so the directory is not changed while
  // being read.
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (EndsWith(name, "_lock") || EndsWith(name, "_symlink")) continue;
    if (::fnmatch(globBase_.c_str(), ent->d_name, 0) != 0) continue;
    std::string path = dir_ + "/" + ent->d_name;
    struct stat st {};
    // Symlinks, such as the current-file link, and directories are never deleted.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    auto mtime = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime <= cutoff) victims.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& path : victims) ::unlink(path.c_str());
}

void RotateWriter::WaitForCleanup() {
  std::unique_lock lock(cleanupMu_);
  // After stop, pendingCutoff_ is cleared and waiters are notified, so this returns.
  cleanupCv_.wait(lock, [&] { return !pendingCutoff_.has_value() && !cleaning_; });
}

void RotateWriter::StopCleanup() {
  // After the first join the thread is no longer joinable, so later calls return here.
  if (!cleaner_.joinable()) return;
  cleaner_.request_stop();
  cleaner_.join();
}

}  // namespace vornik::log
