/*
 * Implements typed command-line flags. A Flag holds its default, its current value as a variant
 * whose alternative index doubles as its FlagType, and an optional pointer to a caller's variable.
 * CopyToTarget keeps that variable equal to the current value after construction, after Set and
 * after Reset. Set parses text by type and leaves the value untouched when parsing fails. FlagSet
 * owns its flags, and each XxxVar adder differs from its plain twin only in passing a target.
 */
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/util/cli/command.h"
#include "pkg/util/config/store.h"
#include "pkg/util/duration.h"

namespace vornik::util::cli {
namespace {

template <typename Int>
Result<Int> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // Only signed types strip one leading sign, so "-1" and "+1" fail as invalid syntax for uint32.
  if constexpr (std::is_signed_v<Int>) {
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
  }
  // The rest must be one or more decimal digits, so "", "-" and "12a" are all rejected.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return MakeError("invalid syntax");
  }
  // from_chars takes no leading "+".
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  Int value{};
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  // For example, "4294967296" for uint32.
  if (ec == std::errc::result_out_of_range) return MakeError("value out of range");
  if (ec != std::errc() || end != parse.data() + parse.size()) return MakeError("invalid syntax");
  return value;
}

Result<bool> ParseBool(std::string_view text) {
  // Only these exact spellings are accepted, so "yes" and "TrUe" fail.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return MakeError("invalid syntax");
}

std::string ValueText(const Flag::Value& v) {
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint32_t n) const { return std::to_string(n); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
  } visitor;
  return std::visit(visitor, v);
}

}  // namespace

Flag::Flag(std::string name, std::string help, Value def, void* target)
    : name_(std::move(name)),
      help_(std::move(help)),
      default_(std::move(def)),
      default_text_(ValueText(default_)),
      value_(default_),
      target_(target) {
  // A bound variable holds the default from construction on.
  CopyToTarget();
}

// FlagType's enumerators must follow the order of Value's alternatives, because Set chooses the
// parser by this index.
FlagType Flag::type() const { return static_cast<FlagType>(value_.index()); }

std::string Flag::value_text() const { return ValueText(value_); }

Flag& Flag::Bind(config::Store& store, std::string key) {
  // Seeds the store with the default, so the key resolves even when the flag is never given.
  store.SetDefault(key, default_text_);
  store_ = &store;
  key_ = std::move(key);
  return *this;
}

Status Flag::Set(std::string_view text) {
  // The result is parsed into a temporary. A parse error returns through the macro before value_,
  // changed_ or the target change.
  Value parsed;
  switch (type()) {
    case FlagType::kString:
      parsed = std::string(text);
      break;
    case FlagType::kBool: {
      VORNIK_ASSIGN_OR_RETURN(bool b, ParseBool(text));
      parsed = b;
      break;
    }
    case FlagType::kUint32: {
      VORNIK_ASSIGN_OR_RETURN(std::uint32_t n, ParseInt<std::uint32_t>(text));
      parsed = n;
      break;
    }
    case FlagType::kInt64: {
      VORNIK_ASSIGN_OR_RETURN(std::int64_t n, ParseInt<std::int64_t>(text));
      parsed = n;
      break;
    }
    case FlagType::kDuration: {
      VORNIK_ASSIGN_OR_RETURN(std::chrono::nanoseconds d, ParseDuration(text));
      parsed = d;
      break;
    }
  }
  value_ = std::move(parsed);
  changed_ = true;
  CopyToTarget();
  return Ok();
}

void Flag::Reset() {
  value_ = default_;
  changed_ = false;
  CopyToTarget();
}

void Flag::CopyToTarget() const {
  if (target_ == nullptr) return;
  // Writes through target_ as a pointer to the current alternative's type, so the target must have
  // the flag's own type. The typed XxxVar adders ensure that.
  std::visit([this](const auto& v) { *static_cast<std::decay_t<decltype(v)>*>(target_) = v; },
             value_);
}

FlagSet::~FlagSet() = default;

Flag& FlagSet::Add(std::string name, std::string help, Flag::Value def, void* target) {
  // Each Flag lives on the heap, so the references returned here stay valid as flags_ grows.
  flags_.push_back(
      std::unique_ptr<Flag>(new Flag(std::move(name), std::move(help), std::move(def), target)));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string def, std::string help) {
  return Add(std::move(name), std::move(help), std::move(def), nullptr);
}
Flag& FlagSet::Bool(std::string name, bool def, std::string help) {
  return Add(std::move(name), std::move(help), def, nullptr);
}
Flag& FlagSet::Uint32(std::string name, std::uint32_t def, std::string help) {
  return Add(std::move(name), std::move(help), def, nullptr);
}
Flag& FlagSet::Int64(std::string name, std::int64_t def, std::string help) {
  return Add(std::move(name), std::move(help), def, nullptr);
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string help) {
  return Add(std::move(name), std::move(help), def, nullptr);
}
Flag& FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string help) {
  return Add(std::move(name), std::move(help), std::move(def), target);
}
Flag& FlagSet::BoolVar(bool* target, std::string name, bool def, std::string help) {
  return Add(std::move(name), std::move(help), def, target);
}
Flag& FlagSet::Uint32Var(std::uint32_t* target, std::string name, std::uint32_t def,
                         std::string help) {
  return Add(std::move(name), std::move(help), def, target);
}
Flag& FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t def,
                        std::string help) {
  return Add(std::move(name), std::move(help), def, target);
}
Flag& FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name,
                           std::chrono::nanoseconds def, std::string help) {
  return Add(std::move(name), std::move(help), def, target);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    // Linear search that returns the first flag with that name.
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

}  // namespace vornik::util::cli
