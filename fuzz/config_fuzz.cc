// The configuration file reader. The input is written as the configuration
// file and read; a file that is accepted must survive the store's own write:
// the file written back, read into a fresh store, gives every key the same
// value and no key more or less. The typed readings of every key must not
// fail either.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "pkg/util/config/store.h"

namespace {

using vornik::util::config::Store;

// No environment, and the defaults of a few keys the programs declare.
std::unique_ptr<Store> NewStore(const std::string& file) {
  auto store = std::make_unique<Store>([](const std::string&) { return std::nullopt; });
  store->SetDefault("ASSIST_CLIENT_SERVER_ADDRESS", "https://127.0.0.1:9989");
  store->SetDefault("ASSIST_CLIENT_LOG_LEVEL", "4");
  store->SetDefault("ASSIST_CLIENT_LOG_AGE", "168h0m0s");
  store->SetConfigFile(file);
  store->AutomaticEnv();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = vornik::fuzz::ScratchDir("config");
  const std::string file = dir + "/config.yaml";
  const std::string written = dir + "/written.yaml";
  vornik::fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

  auto first = NewStore(file);
  if (auto read = first->ReadInConfig(); !read) {
    FUZZ_CHECK(!read.error().message().empty());
    return 0;
  }
  const std::vector<std::string> keys = first->AllKeys();
  for (const std::string& key : keys) {
    (void)first->GetUint32(key);
    (void)first->GetDuration(key);
  }

  first->SetConfigFile(written);
  auto write = first->WriteConfig();
  FUZZ_CHECK(write.has_value(), write.error().message());
  auto second = NewStore(written);
  auto reread = second->ReadInConfig();
  FUZZ_CHECK(reread.has_value(), reread.error().message());
  FUZZ_CHECK(second->AllKeys() == keys);
  for (const std::string& key : keys) {
    FUZZ_CHECK(
        second->GetString(key) == first->GetString(key),
        key + ": \"" + first->GetString(key) + "\" became \"" + second->GetString(key) + "\"");
  }
  return 0;
}
