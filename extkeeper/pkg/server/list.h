// The plugin catalogue of the assist server, the installed plugins, and the
// table in which `list` shows them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "extkeeper/pkg/common/plugin_info.h"
#include "pkg/util/status.h"

namespace vornik::extkeeper {

// The five parameters of the catalogue request, all present (empty values
// included): name, os, arch, the build's own Version, and the configured
// ASSIST_CLIENT_ASSIST_ID.
std::map<std::string, std::string> CatalogueQuery(const std::string& osArch,
                                                  const std::string& osType,
                                                  const std::string& name);

// Asks the catalogue (unsigned GET of GetPluginListService() with
// CatalogueQuery) and returns its "data" unfiltered, in the server's order.
// The HTTP status is not looked at. Errors: the transport's, the decoder's,
// or "recieve <code>, err: <message>" for a non-zero code. Logs its errors.
util::Result<std::vector<PluginInfo>> getOnlinePlugin(const std::string& osArch,
                                                      const std::string& osType,
                                                      const std::string& name);

// All installed records in store order (empty name), or at most the first
// whose name equals `name` exactly. A name not installed is no error (a warn
// record "not found" is logged); a store error is logged and returned.
util::Result<std::vector<PluginInfo>> getLocalPlugin(const std::string& name);

// The table of `list`: Name, Version, Arch, OS, Type, Description.
std::string RenderPluginInfo(const std::vector<PluginInfo>& list, bool color);
// Writes RenderPluginInfo to standard output, coloured on a terminal.
void printPluginInfo(const std::vector<PluginInfo>& list);

// Prints the installed (local) or offered plugins; the look-up's error is
// returned unprinted.
util::Status List(const std::string& osArch, const std::string& osType, const std::string& name,
                  bool local);

}  // namespace vornik::extkeeper
