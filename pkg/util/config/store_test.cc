/*
 * Tests the layered Store against a real temporary YAML file and an injected environment map:
 * layer precedence, case-insensitive and flattened file keys, typed conversions, failed reads,
 * round-tripping writes, file mode and replacement on write, and concurrent use. Most tests build
 * a Fixture, which writes the file, builds the store over a fake environment, reads the file and
 * then optionally turns on AutomaticEnv, in that order. ListDir checks that a write, successful or
 * not, leaves only the intended file in the directory.
 */
#include "pkg/util/config/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "pkg/util/testing/testing.h"

namespace vornik::util::config {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Env = std::map<std::string, std::string>;

// The lambda owns its own copy of the map, so it stays valid after the caller's map is gone. A
// missing name yields nullopt, while a present empty string is returned as is; the store itself
// then treats that empty value as unset.
Store::EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Entries other than "." and ".." are sorted, so comparing against a one-name vector does not
// depend on directory order. A directory that cannot be opened yields an empty list.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A store over a file with the given text, read in, with a fake environment.
struct Fixture {
  testing::TempDir dir;
  std::string path;
  Store store;

  // Members are initialized in declaration order, so dir must stay declared before path: path's
  // initializer writes the file into dir. Passing automatic_env false lets a case check that the
  // environment is ignored until AutomaticEnv is called.
  explicit Fixture(const std::string& yaml, Env env = {}, bool automatic_env = true)
      : path(dir.WriteFile("config.yaml", yaml)), store(FakeEnv(std::move(env))) {
    store.SetConfigFile(path);
    EXPECT_OK(store.ReadInConfig());
    if (automatic_env) store.AutomaticEnv();
  }
};

TEST(StoreTest, Precedence) {
  struct Case {
    const char* name;
    std::optional<std::string> def, file, env, flag, set;
    bool automatic_env;
    std::string want;
  };
  // Each row names the value of every layer, with nullopt meaning that layer is absent. The rows
  // "flag set to empty still wins" and "empty env counts as unset" show that an empty flag
  // overrides the environment, whereas an empty environment value falls through to the file.
  const Case cases[] = {
      {"default only", "d", {}, {}, {}, {}, true, "d"},
      {"file over default", "d", "f", {}, {}, {}, true, "f"},
      {"env over file", "d", "f", "e", {}, {}, true, "e"},
      {"empty env counts as unset", "d", "f", "", {}, {}, true, "f"},
      {"env ignored before AutomaticEnv", "d", "f", "e", {}, {}, false, "f"},
      {"flag over env", "d", "f", "e", "c", {}, true, "c"},
      {"flag set to empty still wins", "d", "f", "e", "", {}, true, ""},
      {"Set over everything", "d", "f", "e", "c", "s", true, "s"},
      {"env without default or file", {}, {}, "e", {}, {}, true, "e"},
      {"file value empty string", "d", "", {}, {}, {}, true, ""},
      {"unknown key", {}, {}, {}, {}, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The environment variable is the key spelled in upper case.
    if (c.env) env["ASSIST_CLIENT_LOG_LEVEL"] = *c.env;
    // The value is quoted so that an empty file value stays an empty string rather than a YAML
    // null; with no file value, the file is empty and still reads without error.
    const std::string yaml = c.file ? "assist_client_log_level: \"" + *c.file + "\"\n" : "";
    Fixture f(yaml, env, c.automatic_env);
    if (c.def) f.store.SetDefault("ASSIST_CLIENT_LOG_LEVEL", *c.def);
    if (c.flag) f.store.SetFlag("ASSIST_CLIENT_LOG_LEVEL", *c.flag);
    if (c.set) f.store.Set("ASSIST_CLIENT_LOG_LEVEL", *c.set);
    EXPECT_EQ(f.store.GetString("ASSIST_CLIENT_LOG_LEVEL"), c.want);
    // Reading through both spellings checks that lookups ignore key case.
    EXPECT_EQ(f.store.GetString("assist_client_log_level"), c.want);
  }
}

TEST(StoreTest, FileKeysAreCaseInsensitiveAndNestedKeysFlatten) {
  Fixture f(
      "assist_client_instance_id: i-1\n"
      "ASSIST_CLIENT_ASSIST_ID: a-1\n"
      "Mixed_Case: m\n"
      "outer:\n"
      "  Inner: 7\n"
      "  deeper: {x: y}\n"
      "list: [1, two]\n"
      "nothing:\n");
  // The file gives "nothing" a null value, so this default supplies it.
  f.store.SetDefault("NOTHING", "fallback");
  EXPECT_EQ(f.store.GetString("ASSIST_CLIENT_INSTANCE_ID"), "i-1");
  EXPECT_EQ(f.store.GetString("assist_client_assist_id"), "a-1");
  EXPECT_EQ(f.store.GetString("MIXED_CASE"), "m");
  EXPECT_EQ(f.store.GetString("outer.inner"), "7");
  EXPECT_EQ(f.store.GetString("OUTER.DEEPER.X"), "y");
  // A sequence is returned as its flow-style text.
  EXPECT_EQ(f.store.GetString("list"), "[1, two]");
  // A null in the file names the key but leaves its value to the lower layers.
  EXPECT_EQ(f.store.GetString("nothing"), "fallback");
  // A flag on a key that was never declared still adds it, lower-cased to "zflag", so it sorts
  // last in AllKeys.
  f.store.SetFlag("ZFlag", "1");
  EXPECT_EQ(f.store.AllKeys(),
            (std::vector<std::string>{"assist_client_assist_id", "assist_client_instance_id",
                                      "list", "mixed_case", "nothing", "outer.deeper.x",
                                      "outer.inner", "zflag"}));
}

TEST(StoreTest, TypedLookups) {
  struct Case {
    std::string file_value;  // YAML text of the value
    std::uint32_t want_uint;
    nanoseconds want_duration;
  };
  // GetUint32 accepts only plain decimal digits that fit in 32 bits, so "+5", "-1" and 4294967296
  // all read as 0. GetDuration also takes a bare integer as nanoseconds, which is why "4.5" gives
  // 4ns. Quoting does not matter: 90 and "90" behave the same.
  const Case cases[] = {
      {"4", 4, nanoseconds(4)},
      {"\"90s\"", 0, seconds(90)},
      {"90s", 0, seconds(90)},
      {"90", 90, nanoseconds(90)},  // a bare number counts nanoseconds
      {"\"90\"", 90, nanoseconds(90)},
      {"1m0s", 0, seconds(60)},
      {"168h0m0s", 0, std::chrono::hours(168)},
      {"4294967295", 4294967295u, nanoseconds(4294967295)},
      {"4294967296", 0, nanoseconds(4294967296)},
      {"-1", 0, nanoseconds(-1)},
      {"+5", 0, nanoseconds(5)},
      {"abc", 0, nanoseconds(0)},
      {"\"\"", 0, nanoseconds(0)},
      {"\" 5\"", 0, nanoseconds(0)},
      {"5x", 0, nanoseconds(0)},
      {"4.5", 0, nanoseconds(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_value);
    Fixture f("key: " + c.file_value + "\n");
    EXPECT_EQ(f.store.GetUint32("KEY"), c.want_uint);
    EXPECT_EQ(f.store.GetDuration("KEY"), c.want_duration);
  }
  // Environment values go through the same conversion, so "90" reads as 90ns.
  Fixture env_set("", {{"ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL", "90"}});
  EXPECT_EQ(env_set.store.GetDuration("assist_client_plugin_check_interval"), nanoseconds(90));
}

TEST(StoreTest, FailedReadKeepsEarlierFileValues) {
  Fixture f("key: old\n");
  // Aliases: a mapping and a sequence that contain themselves, and a sequence
  // that expands to ten million values.
  std::string expands = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Builds the letters b through g, each a sequence that names the previous letter ten times.
  // Since a holds ten scalars, g expands to 10^7 values, and the read is expected to fail rather
  // than produce them.
  for (char c = 'b'; c <= 'g'; ++c) {
    const char prev = static_cast<char>(c - 1);
    expands += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) expands += std::string(i ? ", *" : "*") + prev;
    expands += "]\n";
  }
  for (const std::string& bad :
       {std::string("key: [unclosed\n"), std::string("just a scalar\n"),
        std::string("loop: &a {x: 1, y: *a}\n"), std::string("loop: &a [1, *a]\n"), expands}) {
    SCOPED_TRACE(bad);
    f.dir.WriteFile("config.yaml", bad);
    // After each failed read, the earlier file value "old" is still served.
    EXPECT_FALSE(f.store.ReadInConfig().has_value());
    EXPECT_EQ(f.store.GetString("key"), "old");
  }
  f.store.SetConfigFile(f.dir.Join("missing.yaml"));
  auto missing = f.store.ReadInConfig();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + f.dir.Join("missing.yaml") + ": no such file or directory");
  EXPECT_EQ(f.store.GetString("key"), "old");
  // An empty file is a valid, empty configuration.
  f.store.SetConfigFile(f.dir.WriteFile("empty.yaml", ""));
  EXPECT_OK(f.store.ReadInConfig());
  EXPECT_EQ(f.store.GetString("key"), "");
}

// Every effective value, from defaults, flags, environment, file and Set, is written out and read
// back by a store with no environment or defaults; the key sets and all values must match.
TEST(StoreTest, WriteConfigRoundTrips) {
  Fixture f("from_file: kept\nASSIST_CLIENT_SERVER_ADDRESS: https://file:1\nnested: {a: b}\n",
            {{"FROM_ENV", "env value"}});
  f.store.SetDefault("ASSIST_CLIENT_LOG_AGE", "168h0m0s");
  f.store.SetDefault("ASSIST_CLIENT_LOG_LEVEL", "4");
  // Declaring the key is what makes FROM_ENV appear in AllKeys, since environment variables alone
  // are not listed there, and therefore what gets its value written.
  f.store.SetDefault("FROM_ENV", "");
  // The flag outranks the file's value, so the file is written with the flag's value.
  f.store.SetFlag("ASSIST_CLIENT_SERVER_ADDRESS", "https://127.0.0.1:9989");
  // Texts a YAML reader would otherwise turn into something else.
  const std::pair<std::string, std::string> tricky[] = {
      {"t_empty", ""},          {"t_yes", "yes"},          {"t_no", "No"},
      {"t_true", "true"},       {"t_null", "null"},        {"t_tilde", "~"},
      {"t_octal", "0123"},      {"t_hex", "0x1F"},         {"t_float", "1.5"},
      {"t_exp", "1e3"},         {"t_inf", ".inf"},         {"t_sexagesimal", "1:20"},
      {"t_colon", "a: b"},      {"t_comment", "a #b"},     {"t_quote", "say \"hi\"\\"},
      {"t_lead_space", " x"},   {"t_trail_space", "x "},   {"t_newline", "a\nb"},
      {"t_dash", "- item"},     {"t_brace", "{a: 1}"},     {"t_star", "*alias"},
      {"t_unicode", "päss µs"}, {"t_control", "\x01\x7f"}, {"t_percent", "%TAG"},
      {"T_UPPER_KEY", "v"},
  };
  // Set adds each key, including ones no other layer knows.
  for (const auto& [k, v] : tricky) f.store.Set(k, v);
  ASSERT_OK(f.store.WriteConfig());

  Store reread(FakeEnv({}));
  reread.SetConfigFile(f.path);
  ASSERT_OK(reread.ReadInConfig());
  EXPECT_EQ(reread.AllKeys(), f.store.AllKeys());
  for (const std::string& key : f.store.AllKeys()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reread.GetString(key), f.store.GetString(key));
  }
  EXPECT_EQ(reread.GetString("from_env"), "env value");
  EXPECT_EQ(reread.GetString("assist_client_server_address"), "https://127.0.0.1:9989");

  // One flat mapping, lower-case sorted keys, plain text where that is safe.
  const std::string text = testing::ReadFileOrDie(f.path);
  // The text before from_env must be exactly these three sorted, unquoted lines.
  EXPECT_EQ(text.substr(0, text.find("from_env")),
            "assist_client_log_age: 168h0m0s\n"
            "assist_client_log_level: 4\n"
            "assist_client_server_address: https://127.0.0.1:9989\n");
  EXPECT_NE(text.find("\nnested.a: b\n"), std::string::npos);
  EXPECT_NE(text.find("\nt_upper_key: v\n"), std::string::npos);
}

TEST(StoreTest, WrittenFileIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    Fixture f("key: v\n");
    // Starting from 0644 shows that the store sets 0600 itself instead of inheriting the old mode;
    // the umask of 0277 would otherwise mask off owner write.
    ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
    f.store.Set("sk", "secret");
    const mode_t old = ::umask(mask);
    auto written = f.store.WriteConfig();
    ::umask(old);
    ASSERT_OK(written);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only config.yaml remains in the directory, so no side file is left after the rename.
    EXPECT_EQ(ListDir(f.dir.path()), std::vector<std::string>{"config.yaml"});
  }
  // A missing file is created.
  testing::TempDir dir;
  Store store(FakeEnv({}));
  store.SetConfigFile(dir.Join("new.yaml"));
  store.Set("k", "v");
  ASSERT_OK(store.WriteConfig());
  EXPECT_EQ(testing::ReadFileOrDie(dir.Join("new.yaml")), "k: v\n");
}

TEST(StoreTest, FailedWriteLeavesOldFileWholeAndNoTempBehind) {
  const std::string old_text = "key: old\n";
  {
    // The write of the new content fails part-way (file size limit; works as root too).
    Fixture f(old_text);
    // A 64 KiB value cannot fit under the 1024-byte size limit set below. SIGXFSZ is ignored so
    // that the write fails with an error instead of ending the process.
    f.store.Set("big", std::string(64 * 1024, 'x'));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = f.store.WriteConfig();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("file too large"), std::string::npos)
        << written.error().message();
    EXPECT_EQ(testing::ReadFileOrDie(f.path), old_text);
    EXPECT_EQ(ListDir(f.dir.path()), std::vector<std::string>{"config.yaml"});
  }
  {
    // The rename cannot replace the target: it is a directory.
    testing::TempDir dir;
    // Because the target is a non-empty directory, the rename fails; the side file must be removed
    // and the directory's content left as it was.
    dir.WriteFile("config.yaml/inside", "x");
    Store store(FakeEnv({}));
    store.SetConfigFile(dir.Join("config.yaml"));
    store.Set("k", "v");
    auto written = store.WriteConfig();
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("rename"), std::string::npos);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"config.yaml"});
    EXPECT_EQ(testing::ReadFileOrDie(dir.Join("config.yaml/inside")), "x");
  }
  {
    // No directory to write into.
    testing::TempDir dir;
    Store store(FakeEnv({}));
    // Without the parent directory, nothing can be written.
    store.SetConfigFile(dir.Join("absent/config.yaml"));
    EXPECT_FALSE(store.WriteConfig().has_value());
  }
}

TEST(StoreTest, ConcurrentUse) {
  Fixture f("file_key: f\n");
  f.store.SetDefault("counter", "0");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread sets its own key while reading the file key, all keys and its neighbour's key,
    // so writes and reads interleave.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 500; ++i) {
        f.store.Set("key" + std::to_string(t), std::to_string(i));
        EXPECT_EQ(f.store.GetString("file_key"), "f");
        (void)f.store.AllKeys();
        (void)f.store.GetUint32("key" + std::to_string((t + 1) % 4));
      }
    });
  }
  // Destroying the jthreads joins them, so the checks that follow see every write, each key ending
  // at its last value, 499.
  threads.clear();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(f.store.GetUint32("key" + std::to_string(t)), 499u);
}

TEST(StoreTest, DefaultIsOneProcessWideStore) { EXPECT_EQ(&Default(), &Default()); }

}  // namespace
}  // namespace vornik::util::config
