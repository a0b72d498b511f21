// A command tree for the programs' command lines: subcommands, options that a
// command declares for itself or for all its descendants ("persistent"),
// pre-run and run actions that may fail, and the built-in help, `help` and
// `completion` commands.
//
//   cli::Command root("prog", "short text");
//   root.PersistentFlags().StringVar(&cfg, "config", "/etc/prog.yaml", "config file");
//   auto& sub = root.AddCommand(std::make_unique<cli::Command>("run", "runs it"));
//   sub.Flags().Uint32("level", 4, "level").Bind(store, "LEVEL");
//   sub.SetRun([](cli::Command& cmd, const std::vector<std::string>&) { ... });
//   return cli::Execute(root, argc, argv);
//
// Options are written "--name value" or "--name=value", before or after the
// subcommand's name; a later occurrence replaces an earlier one. Everything
// after "--", and every word after the selected command's name that is no
// option, is a positional argument handed to the actions.
//
// Not thread-safe: the tree is built and executed by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/util/status.h"

namespace vornik::util::config {
class Store;
}

namespace vornik::util::cli {

enum class FlagType { kString, kBool, kUint32, kInt64, kDuration };

// One option. Owned by its FlagSet; references stay valid while the command
// lives.
class Flag {
 public:
  using Value =
      std::variant<std::string, bool, std::uint32_t, std::int64_t, std::chrono::nanoseconds>;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  FlagType type() const;
  // The default as text: "4", "true", "168h0m0s", or the string itself.
  const std::string& default_text() const { return default_text_; }
  // The current value as text, in the same form.
  std::string value_text() const;
  // True when the option was given on the command line of the last Execute.
  bool changed() const { return changed_; }

  // The current value; the accessor must match type().
  const std::string& GetString() const { return std::get<std::string>(value_); }
  bool GetBool() const { return std::get<bool>(value_); }
  std::uint32_t GetUint32() const { return std::get<std::uint32_t>(value_); }
  std::int64_t GetInt64() const { return std::get<std::int64_t>(value_); }
  std::chrono::nanoseconds GetDuration() const {
    return std::get<std::chrono::nanoseconds>(value_);
  }

  // Binds the option to a key of `store`: the default is declared now with
  // store.SetDefault(key, default_text()), and an option given on the command
  // line is passed on with store.SetFlag(key, value_text()). `store` must
  // outlive every Execute of the command.
  Flag& Bind(config::Store& store, std::string key);

  // Parses `text` as this option's type and makes it the value; the error
  // says why the text is not acceptable.
  Status Set(std::string_view text);

 private:
  friend class FlagSet;
  friend class Command;
  friend struct Executor;
  Flag(std::string name, std::string help, Value def, void* target);
  void Reset();
  void CopyToTarget() const;

  std::string name_;
  std::string help_;
  Value default_;
  std::string default_text_;
  Value value_;
  void* target_;  // optional variable of the value's type kept equal to the value
  bool changed_ = false;
  config::Store* store_ = nullptr;
  std::string key_;
};

// The options a command declares, in declaration order.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  Flag& String(std::string name, std::string def, std::string help);
  Flag& Bool(std::string name, bool def, std::string help);
  Flag& Uint32(std::string name, std::uint32_t def, std::string help);
  Flag& Int64(std::string name, std::int64_t def, std::string help);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string help);

  // As above, and `*target` holds the value: the default now, the parsed value
  // after Execute has parsed the command line. `target` must outlive the set.
  Flag& StringVar(std::string* target, std::string name, std::string def, std::string help);
  Flag& BoolVar(bool* target, std::string name, bool def, std::string help);
  Flag& Uint32Var(std::uint32_t* target, std::string name, std::uint32_t def, std::string help);
  Flag& Int64Var(std::int64_t* target, std::string name, std::int64_t def, std::string help);
  Flag& DurationVar(std::chrono::nanoseconds* target, std::string name,
                    std::chrono::nanoseconds def, std::string help);

  // nullptr when no option has this name.
  Flag* Lookup(std::string_view name) const;
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& Add(std::string name, std::string help, Flag::Value def, void* target);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  // An action gets the command it runs for and the positional arguments.
  using Action = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

  explicit Command(std::string name, std::string short_desc = {}, std::string long_desc = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  const std::string& name() const { return name_; }
  const std::string& short_desc() const { return short_; }
  const std::string& long_desc() const { return long_; }

  // A command without a run action prints its help when selected.
  Command& SetPreRun(Action action);
  Command& SetRun(Action action);
  bool Runnable() const { return static_cast<bool>(run_); }

  // Attaches `child` and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  // The direct subcommand of this name, or nullptr.
  Command* FindChild(std::string_view name) const;

  // Options of this command only.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // Options of this command that every descendant accepts too.
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // This command's own option or one inherited from an ancestor; nullptr if
  // none has the name.
  Flag* LookupFlag(std::string_view name) const;
  // Whether the named option was given on the command line.
  bool Changed(std::string_view name) const;

  // `fn` runs after the command line has been parsed and before the selected
  // command's pre-run, when this command or a descendant is selected.
  void OnInitialize(std::function<void()> fn);

  // Names from the root down, joined by spaces ("prog sub").
  std::string CommandPath() const;
  // The usage block printed after an error.
  std::string UsageString() const;
  // The description followed by the usage block.
  std::string HelpString() const;

  // The streams given to Execute (standard output and error outside it).
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

 private:
  friend struct Executor;

  std::string name_, short_, long_;
  Action pre_run_, run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_, persistent_;
  std::vector<std::function<void()>> initializers_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Parses `args` (without the program name) against the tree below `root`,
// runs the initialisers, the selected command's pre-run and run, and returns
// the exit status: 0 on success and after help output; 1 when the command
// line is wrong or an action fails, after writing "Error: " + text and the
// command's usage to `err`. Adds `help` and `completion` to a root that has
// subcommands. Help and completion output go to `out`.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);
// The same on the process arguments and the standard streams.
int Execute(Command& root, int argc, char** argv);

// A bash completion script for the tree below `root`, completing command
// names and option names.
std::string BashCompletion(const Command& root);

}  // namespace vornik::util::cli
