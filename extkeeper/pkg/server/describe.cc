/*
 * Builds log texts of plugin records that list each field name and value. Env is written as
 * space-separated name:value pairs inside map[].
 */
#include "extkeeper/pkg/server/describe.h"

namespace vornik::extkeeper {

std::string Describe(const PluginInfo& p) {
  // Absent and empty Env both print as map[], so this text cannot tell them apart.
  std::string env = "map[";
  if (p.Env) {
    bool first = true;
    for (const auto& [k, v] : *p.Env) {
      if (!first) env += ' ';
      first = false;
      // Names and values are written raw, so a space or colon inside them makes the pairs
      // ambiguous.
      env += k + ":" + v;
    }
  }
  env += "]";
  return "{ID:" + p.ID + " Name:" + p.Name + " Version:" + p.Version + " OS:" + p.OS +
         " Arch:" + p.Arch + " PluginType:" + p.PluginType + " Description:" + p.Description +
         " DownloadMD5:" + p.DownloadMD5 + " DownloadUrl:" + p.DownloadUrl +
         " Timeout:" + std::to_string(p.Timeout) + " Env:" + env + " Crontab:" + p.Crontab +
         " Run:" + p.Run + " Preinstall:" + p.Preinstall +
         " AutoUpdateCrontab:" + p.AutoUpdateCrontab + " LogDir:" + p.LogDir +
         " LogLevel:" + p.LogLevel + " LogSize:" + std::to_string(p.LogSize) +
         " LogAge:" + std::to_string(p.LogAge) + " Config:" + p.Config + "}";
}

std::string DescribeRef(const PluginInfo& info) { return "&" + Describe(info); }

std::string Describe(const std::vector<PluginInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += Describe(list[i]);
  }
  return out + "]";
}

}  // namespace vornik::extkeeper
