/*
 * Converts plugin records and the catalogue answer between JSON and PluginInfo, and writes and
 * reads the stored form of Env. Decoding first parses into an order-keeping JSON tree, with a
 * nesting-depth guard and syntax errors given as offsets. It then walks the object's keys in
 * document order and looks each one up in a field table of member pointers. Writes go through the
 * typed readers, so a later duplicate key overwrites an earlier one. The same table fixes the key
 * order when encoding. Every failure is returned as an error, never thrown.
 */
#include "extkeeper/pkg/common/plugin_info.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/util/json/quote.h"

namespace vornik::extkeeper {
namespace {

// Document order matters: when a key occurs twice (also in different letter
// case) the later one wins.
using Json = nlohmann::ordered_json;

// The parse callback throws TooDeep when an object or array opens at this depth or deeper. The
// 20000-bracket test input therefore ends with "exceeded max depth" instead of producing a tree.
constexpr int kMaxDepth = 10000;
struct TooDeep {};

// e.byte counts the bytes read so far from 1, so text[byte - 1] is the byte the parser stopped at.
// A zero count or one past the end means the input ran out. For example, byte 2 of "{x" gives
// "invalid character 'x' at offset 2".
std::string SyntaxErrorText(std::string_view text, std::size_t byte) {
  if (byte == 0 || byte > text.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(text[byte - 1]);
  char buf[64];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid character '%c' at offset %zu", c, byte);
  } else {
    // A byte outside printable ASCII is shown as a hex escape, so 0xff appears as '\xff'.
    std::snprintf(buf, sizeof buf, "invalid character '\\x%02x' at offset %zu", c, byte);
  }
  return buf;
}

util::Result<Json> Parse(std::string_view text) {
  try {
    // The callback keeps every value by returning true; throwing is its only way to stop the
    // parse.
    return Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t event, Json&) {
      if (depth >= kMaxDepth && (event == Json::parse_event_t::object_start ||
                                 event == Json::parse_event_t::array_start)) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const TooDeep&) {
    return util::MakeError("exceeded max depth");
  } catch (const Json::parse_error& e) {
    return util::MakeError(SyntaxErrorText(text, e.byte));
  } catch (const Json::exception& e) {
    return util::MakeError(e.what());
  }
}

// Only numbers carry their value into the message, so a rejected 1.5 reads "number 1.5" while a
// string reads just "string".
std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "number " + v.dump();
  }
}

std::unexpected<util::Error> TypeError(const Json& v, std::string_view where,
                                       std::string_view type) {
  std::string msg = "json: cannot unmarshal " + Describe(v) + " into ";
  msg += where;
  msg += " of type ";
  msg += type;
  return util::MakeError(std::move(msg));
}

// Folds only ASCII letters; every other byte, including each byte of a multibyte character, must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field for a key: the exact match, else the first one equal without
// regard to letter case, else none.
template <typename F, std::size_t N>
const F* FindField(const F (&fields)[N], std::string_view key) {
  for (const F& f : fields) {
    if (f.key == key) return &f;
  }
  // The exact pass comes first so that the key "Config" reaches the text field. "CONFIG" has no
  // exact match, and the first folded match in table order is "config", so it fills the table.
  for (const F& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// A null leaves the target unchanged.
util::Status ReadText(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return util::Ok();
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.get_ref<const std::string&>();
  return util::Ok();
}

util::Status ReadInt64(const Json& v, std::string_view where, std::int64_t& out) {
  if (v.is_null()) return util::Ok();
  // Non-negative integers are held as unsigned, so they take the second branch with a range check.
  // 9223372036854775808 fails that check, and floats such as 1.5 or 1e3 match neither branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return util::Ok();
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return util::Ok();
  }
  return TypeError(v, where, "int64");
}

// A null makes the table absent; an object adds to the table already there.
util::Status ReadEnv(const Json& v, std::string_view where, std::optional<EnvTable>& out) {
  if (v.is_null()) {
    out.reset();
    return util::Ok();
  }
  if (!v.is_object()) return TypeError(v, where, "map[string]string");
  // An existing table is kept and added to, so two "config" objects merge. Inside the loop, a null
  // value leaves text empty, so {"k":null} stores k as "".
  if (!out) out.emplace();
  for (const auto& [name, value] : v.items()) {
    std::string text;
    VORNIK_TRY(ReadText(value, where, text));
    (*out)[name] = std::move(text);
  }
  return util::Ok();
}

enum class Kind { kText, kInt, kEnv };

// kind chooses which member pointer is used: text for kText, num for kInt. kEnv uses neither and
// writes out.Env directly.
struct Field {
  std::string_view key;
  Kind kind;
  std::string PluginInfo::*text = nullptr;
  std::int64_t PluginInfo::*num = nullptr;
};

// In field order, which is also the order of the encoded keys.
const Field kFields[] = {
    {"id", Kind::kText, &PluginInfo::ID},
    {"name", Kind::kText, &PluginInfo::Name},
    {"version", Kind::kText, &PluginInfo::Version},
    {"os", Kind::kText, &PluginInfo::OS},
    {"arch", Kind::kText, &PluginInfo::Arch},
    {"type", Kind::kText, &PluginInfo::PluginType},
    {"description", Kind::kText, &PluginInfo::Description},
    {"md5", Kind::kText, &PluginInfo::DownloadMD5},
    {"url", Kind::kText, &PluginInfo::DownloadUrl},
    {"timeout", Kind::kInt, nullptr, &PluginInfo::Timeout},
    {"config", Kind::kEnv},
    {"crontab", Kind::kText, &PluginInfo::Crontab},
    {"run", Kind::kText, &PluginInfo::Run},
    {"preinstall", Kind::kText, &PluginInfo::Preinstall},
    {"autoUpdateCrontab", Kind::kText, &PluginInfo::AutoUpdateCrontab},
    {"logDir", Kind::kText, &PluginInfo::LogDir},
    {"logLevel", Kind::kText, &PluginInfo::LogLevel},
    {"logSize", Kind::kInt, nullptr, &PluginInfo::LogSize},
    {"logAge", Kind::kInt, nullptr, &PluginInfo::LogAge},
    {"Config", Kind::kText, &PluginInfo::Config},
};

// type names the record in messages. Errors quote the table's key, not the document's spelling, so
// "TimeOut":1.5 is reported as field PluginInfo.timeout. The first failing field ends the whole
// decode.
util::Status ReadPluginInfo(const Json& v, std::string_view type, PluginInfo& out) {
  if (v.is_null()) return util::Ok();
  if (!v.is_object()) return TypeError(v, "value", type);
  for (const auto& [key, value] : v.items()) {
    const Field* f = FindField(kFields, key);
    // Unknown keys are skipped along with whatever they hold.
    if (f == nullptr) continue;
    std::string where = "field ";
    where += type;
    where += '.';
    where += f->key;
    switch (f->kind) {
      case Kind::kText:
        VORNIK_TRY(ReadText(value, where, out.*(f->text)));
        break;
      case Kind::kInt:
        VORNIK_TRY(ReadInt64(value, where, out.*(f->num)));
        break;
      case Kind::kEnv:
        VORNIK_TRY(ReadEnv(value, where, out.Env));
        break;
    }
  }
  return util::Ok();
}

struct ListField {
  std::string_view key;
};
// Looked up through FindField as well, so "Code" and "DATA" are accepted.
const ListField kListFields[] = {{"code"}, {"data"}, {"message"}};

util::Status ReadPluginInfoList(const Json& v, PluginInfoList& out) {
  if (v.is_null()) return util::Ok();
  if (!v.is_object()) return TypeError(v, "value", "PluginInfoList");
  for (const auto& [key, value] : v.items()) {
    const ListField* f = FindField(kListFields, key);
    if (f == nullptr) continue;
    if (f->key == "code") {
      VORNIK_TRY(ReadInt64(value, "field PluginInfoList.code", out.Code));
    } else if (f->key == "message") {
      VORNIK_TRY(ReadText(value, "field PluginInfoList.message", out.Message));
    } else if (value.is_null()) {
      out.Data.clear();
    } else if (!value.is_array()) {
      return TypeError(value, "field PluginInfoList.data", "[]PluginInfo");
    } else {
      out.Data.clear();
      for (const Json& element : value) {
        PluginInfo info;
        // Element errors read like "field PluginInfoList.data.timeout", and any one of them fails
        // the whole list.
        VORNIK_TRY(ReadPluginInfo(element, "PluginInfoList.data", info));
        out.Data.push_back(std::move(info));
      }
    }
  }
  return util::Ok();
}

// EnvTable is a std::map, so names come out in byte order. AppendJsonString does the escaping that
// the header describes.
void AppendEnv(std::string& out, const EnvTable& env) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : env) {
    if (!first) out += ',';
    first = false;
    util::json::AppendJsonString(out, name);
    out += ':';
    util::json::AppendJsonString(out, value);
  }
  out += '}';
}

}  // namespace

util::Result<PluginInfo> DecodePluginInfo(std::string_view json) {
  VORNIK_ASSIGN_OR_RETURN(Json doc, Parse(json));
  PluginInfo info;
  VORNIK_TRY(ReadPluginInfo(doc, "PluginInfo", info));
  return info;
}

util::Result<PluginInfoList> DecodePluginInfoList(std::string_view json) {
  VORNIK_ASSIGN_OR_RETURN(Json doc, Parse(json));
  PluginInfoList list;
  VORNIK_TRY(ReadPluginInfoList(doc, list));
  return list;
}

// key writes a comma only once something follows the opening brace, which is why the first key
// written gets none.
std::string EncodePluginInfo(const PluginInfo& info) {
  std::string out = "{";
  auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    util::json::AppendJsonString(out, name);
    out += ':';
  };
  for (const Field& f : kFields) {
    switch (f.kind) {
      case Kind::kText: {
        const std::string& v = info.*(f.text);
        // Config is the one text written even when empty, so EncodePluginInfo({}) gives
        // {"Config":""}.
        if (v.empty() && f.key != "Config") break;
        key(f.key);
        util::json::AppendJsonString(out, v);
        break;
      }
      case Kind::kInt: {
        std::int64_t v = info.*(f.num);
        // Only zero is left out; negative values such as -1 are written.
        if (v == 0) break;
        key(f.key);
        out += std::to_string(v);
        break;
      }
      case Kind::kEnv:
        // An empty table is left out like an absent one, so after a decode it comes back absent.
        if (!info.Env || info.Env->empty()) break;
        key(f.key);
        AppendEnv(out, *info.Env);
        break;
    }
  }
  out += '}';
  return out;
}

std::string EncodeEnv(const std::optional<EnvTable>& env) {
  // Unlike EncodePluginInfo, this form keeps absent ("null") and empty ("{}") apart.
  if (!env) return "null";
  std::string out;
  AppendEnv(out, *env);
  return out;
}

std::optional<EnvTable> DecodeEnv(std::string_view text) {
  auto doc = Parse(text);
  // Parse errors, non-objects and an object with a non-string value all map to an absent table,
  // and the error text is dropped.
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<EnvTable> env;
  if (!ReadEnv(*doc, "config", env)) return std::nullopt;
  return env;
}

}  // namespace vornik::extkeeper
