/*
 * Implements the process-wide logger's entries and free functions on top of the default Core. An
 * Entry holds a Core pointer and a shared, immutable chain of FieldNodes; WithField builds a new
 * node that points at the existing chain, so copies share earlier fields and adding one never
 * changes another entry. Every level method funnels through Log into Core::Write with the chain's
 * head, and each free function first builds a fresh Entry of DefaultCore(). Fatal and a failed
 * InitLogging end the process with _exit.
 */
#include "pkg/util/log/log.h"

#include <unistd.h>

#include <cstdio>

#include "pkg/util/log/core.h"

namespace vornik::log {

// A default entry has a null field chain, which reaches Core::Write as nullptr.
Entry::Entry() : core_(&DefaultCore()) {}

Entry Entry::WithField(std::string key, Value v) const& {
  return Entry(core_,
               std::make_shared<const FieldNode>(FieldNode{std::move(key), std::move(v), fields_}));
}

// The rvalue overload moves the chain into the new node instead of copying the shared_ptr, so it
// skips a reference-count bump; the moved-from entry is left without fields.
Entry Entry::WithField(std::string key, Value v) && {
  return Entry(core_, std::make_shared<const FieldNode>(
                          FieldNode{std::move(key), std::move(v), std::move(fields_)}));
}

Entry Entry::WithFields(std::initializer_list<std::pair<std::string, Value>> fields) const {
  Entry e = *this;
  // std::move(e) selects the && overload, so each step hands the chain on without a copy; later
  // pairs end up nearer the head of the chain.
  for (const auto& [key, value] : fields) e = std::move(e).WithField(key, value);
  return e;
}

bool Entry::Enabled(Level level) const { return core_->Enabled(level); }

void Entry::Log(Level level, std::string_view msg, std::source_location loc) const {
  core_->Write(level, msg, loc, fields_.get());
}

void Entry::Trace(std::string_view msg, std::source_location loc) const {
  Log(Level::kTrace, msg, loc);
}
void Entry::Debug(std::string_view msg, std::source_location loc) const {
  Log(Level::kDebug, msg, loc);
}
void Entry::Info(std::string_view msg, std::source_location loc) const {
  Log(Level::kInfo, msg, loc);
}
void Entry::Warn(std::string_view msg, std::source_location loc) const {
  Log(Level::kWarn, msg, loc);
}
void Entry::Error(std::string_view msg, std::source_location loc) const {
  Log(Level::kError, msg, loc);
}

// The record is written only if the level admits it, but the process ends either way; _exit skips
// atexit handlers and static destructors.
void Entry::Fatal(std::string_view msg, std::source_location loc) const {
  Log(Level::kFatal, msg, loc);
  // Records go out with write(2); this only pushes other code's stdio buffers.
  std::fflush(nullptr);
  ::_exit(1);
}

Entry Logger() { return Entry(); }
Entry WithField(std::string key, Value v) {
  return Entry().WithField(std::move(key), std::move(v));
}
Entry WithFields(std::initializer_list<std::pair<std::string, Value>> fields) {
  return Entry().WithFields(fields);
}

void Trace(std::string_view msg, std::source_location loc) { Entry().Trace(msg, loc); }
void Debug(std::string_view msg, std::source_location loc) { Entry().Debug(msg, loc); }
void Info(std::string_view msg, std::source_location loc) { Entry().Info(msg, loc); }
void Warn(std::string_view msg, std::source_location loc) { Entry().Warn(msg, loc); }
void Error(std::string_view msg, std::source_location loc) { Entry().Error(msg, loc); }
void Fatal(std::string_view msg, std::source_location loc) { Entry().Fatal(msg, loc); }

void SetLevel(uint32_t level) { DefaultCore().SetLevel(level); }

void InitLogging(const std::string& logDir, const std::string& logName, uint32_t logLevel,
                 std::chrono::nanoseconds logAge, std::chrono::nanoseconds logRotate) {
  // A true result means set-up succeeded and logging continues normally.
  auto st = DefaultCore().Init(logDir, logName, logLevel, logAge, logRotate);
  if (st) return;
  std::string text = st.error().message() + "\n";
  std::string_view rest = text;
  // The message goes straight to descriptor 2 in a loop that resumes after partial writes; a
  // failing or zero-byte write stops it, and the process ends with code 2 regardless.
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::_exit(2);
}

}  // namespace vornik::log
