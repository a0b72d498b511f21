// Installing a plugin from the catalogue: download, checksum, unpacking into
// the version directory, install script, store record and pruning of old
// versions. Callers hold the plugin's lock (the command's pre-run, or
// PreInstall) so two processes never install one plugin at once.
#pragma once

#include <string>

#include "extkeeper/pkg/common/plugin_info.h"
#include "pkg/util/status.h"

namespace vornik::extkeeper {

// Brings `name` to the catalogue's version when that is needed and returns
// the catalogue record (the first one the catalogue lists for `name`):
//  - not installed, or its version directory gone: installed;
//  - catalogue version newer: installed;
//  - equal: only the store record is replaced by the catalogue's, nothing is
//    downloaded;
//  - older: nothing changes.
// Errors: the catalogue's or the store's, "online plugin <name> not found" for
// an empty catalogue, a refusal of a catalogue name or version that is not
// one path element (before anything on disk is touched), or install's.
util::Result<PluginInfo> Install(const std::string& osArch, const std::string& osType,
                                 const std::string& name);

// Checks that the record's name and version can each serve as one path
// element.
util::Status ValidateRecordPaths(const PluginInfo& record);

// Installs one catalogue record without comparing versions: download, then
// the store record (Update, which sets record.Config), then pruning to the two
// newest versions (whose outcome is ignored).
util::Status install(PluginInfo& record);

// Fetches record.DownloadUrl into a private temporary archive beside the
// plugin's directory (created exclusively, removed on every way out), checks
// its MD5 against record.DownloadMD5 byte for byte ("download md5 <got>
// mismatch, expect md5 <want>"), unpacks it into the version directory and
// runs its install.sh when there is one. A failing install script removes the
// version directory; earlier failures leave it (empty or partly unpacked).
// Logs its errors.
util::Status download(const PluginInfo& record);

}  // namespace vornik::extkeeper
