/*
 * Builds the command tree, resolves option names and renders usage and help text. LookupFlag
 * prefers a command's own options, then its persistent ones, then each ancestor's persistent ones
 * walking up through parent_. UsageString assembles sections in a fixed order: usage lines, sorted
 * subcommands, own options plus -h/--help, unshadowed ancestor options as Global Flags, then a
 * pointer to subcommand help. Each option becomes a UsageLine, and FormatLines pads the left
 * column to the widest entry.
 */
#include "pkg/util/cli/command.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

namespace vornik::util::cli {
namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::kString:
      return "string";
    case FlagType::kBool:
      // Bool options show no type, e.g. "--local" rather than "--local bool".
      return "";
    case FlagType::kUint32:
      return "uint32";
    case FlagType::kInt64:
      return "int";
    case FlagType::kDuration:
      return "duration";
  }
  return "";
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes quotes and backslashes, so a default of a"b prints as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Compares the default's text form, so a duration default counts as zero only when it is written
// "0s"; zero defaults are left out of the help.
bool DefaultIsZero(const Flag& f) {
  switch (f.type()) {
    case FlagType::kString:
      return f.default_text().empty();
    case FlagType::kBool:
      return f.default_text() == "false";
    case FlagType::kUint32:
    case FlagType::kInt64:
      return f.default_text() == "0";
    case FlagType::kDuration:
      return f.default_text() == "0s";
  }
  return true;
}

struct UsageLine {
  std::string left;  // "  -h, --help" or "      --name type"
  std::string text;  // help text and default
};

UsageLine FlagLine(const Flag& f) {
  UsageLine line{"      --" + f.name(), f.help()};
  if (std::string type = TypeName(f.type()); !type.empty()) line.left += " " + type;
  if (!DefaultIsZero(f)) {
    line.text += " (default " +
                 (f.type() == FlagType::kString ? Quote(f.default_text()) : f.default_text()) + ")";
  }
  return line;
}

// Option names and help texts in two aligned columns.
std::string FormatLines(const std::vector<UsageLine>& lines) {
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) {
    // Three spaces follow the widest left column; a left of 19 characters with width 20 gets
    // 20-19+3 = 4 spaces.
    out += TrimRight(l.left + std::string(width - l.left.size() + 3, ' ') + l.text) + "\n";
  }
  return out;
}

}  // namespace

Command::Command(std::string name, std::string short_desc, std::string long_desc)
    : name_(std::move(name)), short_(std::move(short_desc)), long_(std::move(long_desc)) {}

Command::~Command() = default;

Command& Command::SetPreRun(Action action) {
  pre_run_ = std::move(action);
  return *this;
}

Command& Command::SetRun(Action action) {
  run_ = std::move(action);
  return *this;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // Setting parent_ lets CommandPath and LookupFlag walk upward. The child is owned through
  // unique_ptr, so the returned reference survives later AddCommand calls.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  // Starts at this command itself, so its persistent options are checked before any ancestor's;
  // the nearest declaration of a name wins.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->changed();
}

void Command::OnInitialize(std::function<void()> fn) { initializers_.push_back(std::move(fn)); }

std::string Command::CommandPath() const {
  // Recurses up to the root, giving e.g. "prog group leaf".
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + CommandPath() + " [flags]";
  if (!children_.empty()) {
    out += "\n  " + CommandPath() + " [command]";
    std::vector<const Command*> sorted;
    // Names are padded to at least 11 characters, or to the longest name; "run" gets 8 pad spaces
    // plus the separator before its description.
    size_t pad = 11;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      pad = std::max(pad, c->name().size());
    }
    // Sorting by name makes the listing independent of AddCommand order.
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      out += "\n  " + c->name() + std::string(pad - c->name().size(), ' ') + " " + c->short_desc();
    }
  }

  // Own options first; an ancestor's persistent option of the same name is
  // shadowed and not listed.
  std::vector<UsageLine> local;
  for (const FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags()) local.push_back(FlagLine(*f));
  }
  // Adds the help option to the command's own list even though no FlagSet holds it.
  local.push_back({"  -h, --help", "help for " + name_});
  out += "\n\nFlags:\n" + TrimRight(FormatLines(local));

  std::vector<UsageLine> inherited;
  std::vector<std::string> seen;
  // Seeding seen with the command's own names hides ancestor options they shadow; adding each
  // listed name stops a farther ancestor repeating one from a nearer ancestor.
  for (const FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags()) seen.push_back(f->name());
  }
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_.flags()) {
      if (std::find(seen.begin(), seen.end(), f->name()) != seen.end()) continue;
      seen.push_back(f->name());
      inherited.push_back(FlagLine(*f));
    }
  }
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FormatLines(inherited));

  if (!children_.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  // The long description is preferred; when both are empty, help is just the usage block.
  std::string desc = TrimRight(long_.empty() ? short_ : long_);
  return desc.empty() ? UsageString() : desc + "\n\n" + UsageString();
}

// Fall back to the process streams when no stream has been set.
std::ostream& Command::OutOrStdout() const { return out_ != nullptr ? *out_ : std::cout; }
std::ostream& Command::ErrOrStderr() const { return err_ != nullptr ? *err_ : std::cerr; }

}  // namespace vornik::util::cli
