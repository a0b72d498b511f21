// The process-wide structured logger.
//
//   log::WithField("stage", "fetch").WithField("task id", id).Info("upload");
//
// Entries are cheap, immutable values: WithField returns a new entry and the
// original stays usable, so an entry can be kept as a member and shared by
// threads. Every log call is thread-safe; each record is written whole with
// one write.
//
// Before InitLogging records of info level and above go to standard error as
// plain text lines (time, level, message, then key=value fields) without
// caller keys. After it they are JSON lines with sorted keys "time", "level",
// "msg", "func", "file" and one key per field, written to the rotating log
// file when a directory was given, else to standard error.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vornik::log {

// A record is written when its level number is <= the configured number.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The text written in the "level" key ("warning" for kWarn).
std::string_view LevelText(Level level);

// Already serialised JSON, inserted into the record as is (used for request
// and response records). It must be one valid JSON value.
struct Json {
  std::string text;
};

// The value of one field. Errors are logged as their text: pass err.message().
class Value {
 public:
  using Storage =
      std::variant<std::string, int64_t, uint64_t, bool, double, std::vector<std::string>, Json>;

  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  Value(Json json) : v_(std::move(json)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

class Core;
struct FieldNode;

// A set of fields bound to a logger. Copying shares the fields.
class Entry {
 public:
  // An entry of the process-wide logger without fields.
  Entry();

  // A new entry with the field added; a later field of the same name replaces
  // an earlier one.
  Entry WithField(std::string key, Value v) const&;
  Entry WithField(std::string key, Value v) &&;
  Entry WithFields(std::initializer_list<std::pair<std::string, Value>> fields) const;

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg,
           std::source_location loc = std::source_location::current()) const;
  void Trace(std::string_view msg,
             std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg,
             std::source_location loc = std::source_location::current()) const;
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Error(std::string_view msg,
             std::source_location loc = std::source_location::current()) const;
  // Writes the record if the level admits it, then ends the process with
  // _exit(1) whatever the level.
  [[noreturn]] void Fatal(std::string_view msg,
                          std::source_location loc = std::source_location::current()) const;

 private:
  friend class Core;
  Entry(Core* core, std::shared_ptr<const FieldNode> fields)
      : core_(core), fields_(std::move(fields)) {}

  Core* core_;
  std::shared_ptr<const FieldNode> fields_;
};

// Entries of the process-wide logger.
Entry Logger();
Entry WithField(std::string key, Value v);
Entry WithFields(std::initializer_list<std::pair<std::string, Value>> fields);

void Trace(std::string_view msg, std::source_location loc = std::source_location::current());
void Debug(std::string_view msg, std::source_location loc = std::source_location::current());
void Info(std::string_view msg, std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, std::source_location loc = std::source_location::current());
void Error(std::string_view msg, std::source_location loc = std::source_location::current());
[[noreturn]] void Fatal(std::string_view msg,
                        std::source_location loc = std::source_location::current());

// Changes the process-wide level (atomic; numbers above 6 admit everything).
void SetLevel(uint32_t level);

// Configures the process-wide logger once, early in a command:
//  - logDir non-empty: creates logDir (0755) and an empty "<logDir>/<logName>.log"
//    if missing, and sends every record, as a JSON line with the full source
//    path in "file", to the files "<logName>.log.YYYYmmddHHMMSS" rotated every
//    logRotate (local time; <= 0 means every second) and pruned after logAge
//    (<= 0 means 7 days); "<logName>.log" becomes a symlink to the current file.
//    Nothing is written to standard error any more.
//  - logDir empty: JSON lines to standard error with the base name in "file".
// The level is set to logLevel in both cases.
// A "%" in logDir or logName is rejected (it would be read as a time
// conversion of the file pattern). On any set-up failure the error's text and
// a line break are written to standard error and the process ends with
// _exit(2).
void InitLogging(const std::string& logDir, const std::string& logName, uint32_t logLevel,
                 std::chrono::nanoseconds logAge, std::chrono::nanoseconds logRotate);

}  // namespace vornik::log
