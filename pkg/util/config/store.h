// The layered configuration store: a key's value comes from, highest first,
// Set(), the flag given on the command line, an environment variable named
// like the key in upper case (empty counts as unset, only after AutomaticEnv),
// the configuration file (keys case-insensitive), the flag's default.
// All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace vornik::util::config {

class Store {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // env: how environment variables are read (the process environment by default).
  explicit Store(EnvLookup env = {});
  ~Store();

  // Declares a key bound to a flag, with the flag's default as text.
  void SetDefault(std::string_view key, std::string value);
  // The bound flag was given on the command line with this value.
  void SetFlag(std::string_view key, std::string value);
  // Overrides every other source.
  void Set(std::string_view key, std::string value);

  void SetConfigFile(std::string path);
  std::string ConfigFile() const;
  // Reads ConfigFile() (YAML). Missing, unreadable or malformed files are
  // errors that callers may ignore; the old file content is then kept.
  Status ReadInConfig();
  void AutomaticEnv();

  // Effective value as text; empty when the key is unknown.
  std::string GetString(std::string_view key) const;
  // Decimal unsigned number; anything unconvertible reads as 0.
  std::uint32_t GetUint32(std::string_view key) const;
  // Duration text or bare nanoseconds; anything unconvertible reads as zero.
  std::chrono::nanoseconds GetDuration(std::string_view key) const;

  // Every key known (defaults, flags, Set, file), lower case, sorted.
  std::vector<std::string> AllKeys() const;

  // Writes every key of AllKeys() with its effective value as one flat YAML
  // mapping with lower-case sorted keys into ConfigFile(), mode 0600, by
  // writing a file beside it, syncing it and renaming it over the old one.
  Status WriteConfig() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide store.
Store& Default();

}  // namespace vornik::util::config
