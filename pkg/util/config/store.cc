#include "pkg/util/config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

#include "pkg/util/crypto.h"
#include "pkg/util/duration.h"
#include "pkg/util/fd.h"

namespace vornik::util::config {
namespace {

using Values = std::map<std::string, std::string>;

// A file that flattens to more entries than this is refused rather than walked
// (aliases let a small YAML text expand enormously).
constexpr std::size_t kMaxFileEntries = 100000;
// Nor is a document deeper than kMaxDepth levels or with more than kMaxNodes
// nodes (an alias counted at every use): an alias may name a node that
// contains it, which would otherwise be walked without end.
constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxNodes = 1000000;

// Walks `node` while it stays within kMaxDepth and `budget` nodes, which it
// uses up; false as soon as it does not.
bool WithinLimits(const YAML::Node& node, int depth, std::size_t& budget) {
  if (depth > kMaxDepth || budget == 0) return false;
  --budget;
  if (node.IsMap()) {
    for (const auto& item : node) {
      if (!WithinLimits(item.first, depth + 1, budget) ||
          !WithinLimits(item.second, depth + 1, budget)) {
        return false;
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (!WithinLimits(item, depth + 1, budget)) return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Nested mappings become dotted keys ("a: {b: 1}" gives "a.b"); sequences are
// kept as their flow-style text; a null value marks the key as known but
// unset, so lookups fall through to the flag default. Keys are lower-cased;
// of two keys equal but for case, the later one wins.
Status Flatten(const YAML::Node& map, const std::string& prefix, Values& values,
               std::set<std::string>& keys) {
  for (const auto& item : map) {
    if (!item.first.IsScalar()) continue;
    const std::string key = prefix + Lower(item.first.Scalar());
    const YAML::Node& value = item.second;
    if (keys.size() >= kMaxFileEntries) return MakeError("config file has too many keys");
    switch (value.Type()) {
      case YAML::NodeType::Map:
        VORNIK_TRY(Flatten(value, key + ".", values, keys));
        break;
      case YAML::NodeType::Scalar:
        keys.insert(key);
        values[key] = value.Scalar();
        break;
      case YAML::NodeType::Sequence: {
        YAML::Emitter out;
        out << YAML::Flow << value;
        keys.insert(key);
        values[key] = out.c_str();
        break;
      }
      default:
        keys.insert(key);
        values.erase(key);
        break;
    }
  }
  return Ok();
}

bool IsCanonicalInt(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether value can be written as a plain YAML scalar and still read back as
// this same text by any YAML reader (1.1 or 1.2 rules). Conservative: anything
// unusual is quoted.
bool PlainIsSafe(std::string_view value) {
  if (value.empty()) return false;
  if (IsCanonicalInt(value)) return true;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto simple = [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '-' ||
           c == '@' || c == ':';
  };
  if (!std::all_of(value.begin(), value.end(), simple)) return false;
  if (value.back() == ':') return false;
  // Durations such as 168h0m0s or 1.5s are not numbers to any reader.
  if (value.find(':') == std::string_view::npos && std::any_of(value.begin(), value.end(), alpha) &&
      ParseDuration(value).has_value()) {
    return true;
  }
  if (!alpha(value[0]) && value[0] != '/') return false;
  static const std::set<std::string, std::less<>> kSpecial = {"y",   "n",    "yes",   "no",  "on",
                                                              "off", "true", "false", "null"};
  return !kSpecial.contains(Lower(value));
}

void AppendQuoted(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string Render(const Values& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (PlainIsSafe(key)) {
      out += key;
    } else {
      AppendQuoted(out, key);
    }
    out += ": ";
    if (PlainIsSafe(value)) {
      out += value;
    } else {
      AppendQuoted(out, value);
    }
    out += '\n';
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Removes the temporary file on every way out unless the rename consumed it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Replaces path with content so that readers see the old or the new file,
// never a torn one.
Status ReplaceFile(const std::string& config_path, const std::string& content) {
  // A link is replaced at its target, so that a linked configuration stays linked.
  std::string path = config_path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      path = real;
      std::free(real);
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string suffix;
  for (unsigned char c : RandomBytes(6)) {
    static constexpr char kHex[] = "0123456789abcdef";
    suffix.push_back(kHex[c >> 4]);
    suffix.push_back(kHex[c & 0xf]);
  }
  TempFile temp((dir == "/" ? "" : dir) + "/." + base + ".tmp-" + suffix);
  UniqueFd fd(
      ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    temp.Release();  // not ours
    return ErrnoError("open " + temp.path(), err);
  }
  // The umask may have taken bits away; the file holds secrets, so exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return ErrnoError("chmod " + temp.path(), errno);
  VORNIK_TRY(WriteAll(fd.get(), content, temp.path()));
  if (::fsync(fd.get()) != 0) return ErrnoError("sync " + temp.path(), errno);
  if (::close(fd.release()) != 0) return ErrnoError("close " + temp.path(), errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return ErrnoError("rename " + temp.path() + " " + path, errno);
  }
  temp.Release();
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return ErrnoError("open " + dir, errno);
  if (::fsync(dfd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return Ok();
}

}  // namespace

struct Store::Impl {
  EnvLookup env;  // immutable after construction

  mutable std::mutex mu;  // guards everything below
  bool automatic_env = false;
  std::string config_file;
  Values defaults;
  Values flags;
  Values overrides;
  Values file_values;
  std::set<std::string> file_keys;  // includes keys whose file value is null

  // Requires mu. key is lower case.
  std::optional<std::string> Find(const std::string& key) const {
    if (auto it = overrides.find(key); it != overrides.end()) return it->second;
    if (auto it = flags.find(key); it != flags.end()) return it->second;
    if (automatic_env) {
      std::optional<std::string> v = env(Upper(key));
      if (v && !v->empty()) return v;
    }
    if (auto it = file_values.find(key); it != file_values.end()) return it->second;
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return std::nullopt;
  }

  std::set<std::string> Keys() const {
    std::set<std::string> keys = file_keys;
    for (const Values* layer : {&defaults, &flags, &overrides}) {
      for (const auto& entry : *layer) keys.insert(entry.first);
    }
    return keys;
  }
};

Store::Store(EnvLookup env) : impl_(std::make_unique<Impl>()) {
  impl_->env = env ? std::move(env) : EnvLookup(ProcessEnv);
}

Store::~Store() = default;

void Store::SetDefault(std::string_view key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[Lower(key)] = std::move(value);
}

void Store::SetFlag(std::string_view key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->flags[Lower(key)] = std::move(value);
}

void Store::Set(std::string_view key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[Lower(key)] = std::move(value);
}

void Store::SetConfigFile(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->config_file = std::move(path);
}

std::string Store::ConfigFile() const {
  std::lock_guard lock(impl_->mu);
  return impl_->config_file;
}

Status Store::ReadInConfig() {
  const std::string path = ConfigFile();
  if (path.empty()) return MakeError("config file not set");
  VORNIK_ASSIGN_OR_RETURN(const std::string text, ReadWholeFile(path));
  Values values;
  std::set<std::string> keys;
  try {
    const YAML::Node root = YAML::Load(text);
    std::size_t budget = kMaxNodes;
    if (!WithinLimits(root, 0, budget)) {
      return MakeError("config file " + path + ": nested too deeply or too large");
    }
    if (root.IsMap()) {
      VORNIK_TRY(Flatten(root, "", values, keys));
    } else if (!root.IsNull()) {
      return MakeError("config file " + path + ": not a mapping of keys to values");
    }
  } catch (const YAML::Exception& e) {
    return MakeError("config file " + path + ": " + e.what());
  }
  std::lock_guard lock(impl_->mu);
  impl_->file_values = std::move(values);
  impl_->file_keys = std::move(keys);
  return Ok();
}

void Store::AutomaticEnv() {
  std::lock_guard lock(impl_->mu);
  impl_->automatic_env = true;
}

std::string Store::GetString(std::string_view key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->Find(Lower(key)).value_or("");
}

std::uint32_t Store::GetUint32(std::string_view key) const {
  const std::string text = GetString(key);
  std::uint32_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts neither sign nor space, which keeps this decimal only.
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

std::chrono::nanoseconds Store::GetDuration(std::string_view key) const {
  return DurationFromConfig(GetString(key));
}

std::vector<std::string> Store::AllKeys() const {
  std::lock_guard lock(impl_->mu);
  const std::set<std::string> keys = impl_->Keys();
  return {keys.begin(), keys.end()};
}

Status Store::WriteConfig() const {
  std::string path;
  Values values;
  {
    std::lock_guard lock(impl_->mu);
    path = impl_->config_file;
    for (const std::string& key : impl_->Keys()) values[key] = impl_->Find(key).value_or("");
  }
  if (path.empty()) return MakeError("config file not set");
  return ReplaceFile(path, Render(values));
}

Store& Default() {
  // Never destroyed: threads may still read it while the process exits.
  static Store* const store = new Store();
  return *store;
}

}  // namespace vornik::util::config
