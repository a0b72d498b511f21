/*
 * Lists plugins either from the assist server's catalogue or from the installed-plugin store, and
 * prints them as a text table. List picks the source by its local flag. The online path builds the
 * query with CatalogueQuery, sends it, decodes the body and checks the reply's code. The local
 * path reads the whole store and filters it by name. Both paths hand their vector to
 * printPluginInfo, which renders it through RenderPluginInfo.
 */
#include "extkeeper/pkg/server/list.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "extkeeper/pkg/server/describe.h"
#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/config/store.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json/json.h"
#include "pkg/util/log/log.h"
#include "pkg/util/table.h"
#include "pkg/version/version.h"

namespace vornik::extkeeper {

std::map<std::string, std::string> CatalogueQuery(const std::string& osArch,
                                                  const std::string& osType,
                                                  const std::string& name) {
  // The map orders its keys bytewise, so the query always goes out as arch, assistID, name, os,
  // version. The assist ID is read from the configuration on each call.
  return {
      {"name", name},
      {"os", osType},
      {"arch", osArch},
      {"version", version::Version},
      {"assistID", util::config::Default().GetString("ASSIST_CLIENT_ASSIST_ID")},
  };
}

util::Result<std::vector<PluginInfo>> getOnlinePlugin(const std::string& osArch,
                                                      const std::string& osType,
                                                      const std::string& name) {
  const auto query = CatalogueQuery(osArch, osType, name);
  const log::Entry entry =
      log::WithField("query", log::Json{util::json::EncodeHtmlSafe(util::json::Json(query))});

  auto body =
      util::http::NewHttpResquest(util::http::GetPluginListService(), "GET").WithQuery(query).Do();
  if (!body) {
    entry.Error(body.error().message());
    return std::unexpected(body.error());
  }
  // The raw body is logged before decoding, so a reply the decoder rejects can still be seen at
  // debug level.
  entry.Debug(*body);

  auto list = DecodePluginInfoList(*body);
  if (!list) {
    entry.Error(list.error().message());
    return std::unexpected(list.error());
  }
  if (list->Code != 0) {
    entry.WithField("code", list->Code).Error(list->Message);
    // 64 bytes hold the fixed text plus any long long. For example, code 1001 with message "no
    // such zone" becomes "recieve 1001, err: no such zone".
    char head[64];
    std::snprintf(head, sizeof head, "recieve %lld, err: ", static_cast<long long>(list->Code));
    return util::MakeError(head + list->Message);
  }
  entry.Info(Describe(list->Data));
  return std::move(list->Data);
}

util::Result<std::vector<PluginInfo>> getLocalPlugin(const std::string& name) {
  const log::Entry entry = log::WithField("plugin", name);
  GetAllResult all = installedPlugin().GetAll();
  if (!all.status) {
    entry.Error(all.status.error().message());
    return std::unexpected(all.status.error());
  }
  if (name.empty()) {
    entry.Info(Describe(all.plugins));
    return std::move(all.plugins);
  }
  // The loop is mutable so the match can be moved out of the store result; later records with the
  // same name are never reached.
  for (PluginInfo& p : all.plugins) {
    if (p.Name == name) {
      entry.Info(Describe(p));
      return std::vector<PluginInfo>{std::move(p)};
    }
  }
  entry.Warn("not found");
  return std::vector<PluginInfo>{};
}

std::string RenderPluginInfo(const std::vector<PluginInfo>& list, bool color) {
  util::TextTable table({"Name", "Version", "Arch", "OS", "Type", "Description"});
  for (const PluginInfo& p : list) {
    table.AddRow({p.Name, p.Version, p.Arch, p.OS, p.PluginType, p.Description});
  }
  return table.Render(color);
}

void printPluginInfo(const std::vector<PluginInfo>& list) {
  std::cout << RenderPluginInfo(list, util::ColorWanted(STDOUT_FILENO)) << std::flush;
}

util::Status List(const std::string& osArch, const std::string& osType, const std::string& name,
                  bool local) {
  auto list = local ? getLocalPlugin(name) : getOnlinePlugin(osArch, osType, name);
  if (!list) return std::unexpected(list.error());
  printPluginInfo(*list);
  return util::Ok();
}

}  // namespace vornik::extkeeper
