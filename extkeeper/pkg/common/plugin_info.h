// The description of one plugin version: what the catalogue answers with, what
// the installed-plugin store keeps and what everything that runs plugin
// scripts reads. Field names are the system's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace vornik::extkeeper {

// Environment additions of a plugin's scripts: name to value.
using EnvTable = std::map<std::string, std::string>;

struct PluginInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string PluginType;
  std::string Description;
  std::string DownloadMD5;
  std::string DownloadUrl;
  std::int64_t Timeout = 0;  // seconds; 0 means the script runner's default
  // Absent and empty are different: the store writes "null" and "{}".
  std::optional<EnvTable> Env;
  std::string Crontab;
  std::string Run;
  std::string Preinstall;
  std::string AutoUpdateCrontab;
  std::string LogDir;
  std::string LogLevel;
  std::int64_t LogSize = 0;
  std::int64_t LogAge = 0;
  // JSON text of Env as the store keeps it; set by the store, never by the catalogue.
  std::string Config;

  bool operator==(const PluginInfo&) const = default;
};

// The catalogue answer.
struct PluginInfoList {
  std::int64_t Code = 0;  // 0 means success
  std::vector<PluginInfo> Data;
  std::string Message;

  bool operator==(const PluginInfoList&) const = default;
};

// Strict decoding of a JSON object: every key optional, unknown keys ignored,
// keys matched without regard to ASCII letter case (an exact match preferred),
// "config" an object of strings, "timeout"/"logSize"/"logAge" integers (a
// fraction or an out-of-range number is an error). A JSON null leaves the
// field as it is, except for "config", which it makes absent.
util::Result<PluginInfo> DecodePluginInfo(std::string_view json);
util::Result<PluginInfoList> DecodePluginInfoList(std::string_view json);

// Compact JSON with the keys in field order; empty texts, zero numbers and an
// absent or empty Env are left out, "Config" is always written. "<", ">", "&",
// U+2028 and U+2029 are escaped; invalid UTF-8 becomes U+FFFD.
std::string EncodePluginInfo(const PluginInfo& info);

// The stored form of Env: "null" when absent, else a compact object with the
// names in byte order, escaped as EncodePluginInfo does.
std::string EncodeEnv(const std::optional<EnvTable>& env);

// Reads the stored form back. Empty text, "null", invalid JSON or anything but
// an object of strings gives an absent table.
std::optional<EnvTable> DecodeEnv(std::string_view text);

}  // namespace vornik::extkeeper
