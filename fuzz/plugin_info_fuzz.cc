// The catalogue answer and plugin record decoders, and the stored form of a
// record's environment table. Whatever they accept survives its own encoding:
// an encoded record decodes to the same record (an empty table is written as
// none), an encoded list to the same list, a stored table to the same table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extkeeper/pkg/common/plugin_info.h"
#include "fuzz/check.h"
#include "pkg/util/json/quote.h"

namespace {

using vornik::extkeeper::PluginInfo;
using vornik::extkeeper::PluginInfoList;

// What a record reads as after its own encoding.
PluginInfo Normalized(PluginInfo info) {
  if (info.Env && info.Env->empty()) info.Env.reset();
  return info;
}

void CheckRecord(const PluginInfo& info) {
  const std::string text = vornik::extkeeper::EncodePluginInfo(info);
  auto again = vornik::extkeeper::DecodePluginInfo(text);
  FUZZ_CHECK(again.has_value(), text + " -> " + again.error().message());
  FUZZ_CHECK(*again == Normalized(info), text);

  const std::string env = vornik::extkeeper::EncodeEnv(info.Env);
  FUZZ_CHECK(vornik::extkeeper::DecodeEnv(env) == info.Env, env);
}

void CheckList(const PluginInfoList& list) {
  std::string text = "{\"code\":" + std::to_string(list.Code) + ",\"data\":[";
  for (std::size_t i = 0; i < list.Data.size(); ++i) {
    if (i > 0) text += ',';
    text += vornik::extkeeper::EncodePluginInfo(list.Data[i]);
  }
  text += "],\"message\":";
  vornik::util::json::AppendJsonString(text, list.Message);
  text += '}';
  auto again = vornik::extkeeper::DecodePluginInfoList(text);
  FUZZ_CHECK(again.has_value(), text + " -> " + again.error().message());
  PluginInfoList expected = list;
  for (PluginInfo& info : expected.Data) info = Normalized(std::move(info));
  FUZZ_CHECK(*again == expected, text);
  for (const PluginInfo& info : list.Data) CheckRecord(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto list = vornik::extkeeper::DecodePluginInfoList(text)) {
    CheckList(*list);
  } else {
    FUZZ_CHECK(!list.error().message().empty());
  }
  if (auto info = vornik::extkeeper::DecodePluginInfo(text)) {
    CheckRecord(*info);
  } else {
    FUZZ_CHECK(!info.error().message().empty());
  }
  if (auto env = vornik::extkeeper::DecodeEnv(text)) {
    const std::string stored = vornik::extkeeper::EncodeEnv(env);
    FUZZ_CHECK(vornik::extkeeper::DecodeEnv(stored) == env, stored);
  }
  return 0;
}
