// Execute: CLI11 splits the words and selects the subcommands; value
// conversion, the error texts and the help output are our own so that both
// programs report in one form.
#include <CLI/CLI.hpp>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/cli/command.h"
#include "pkg/util/config/store.h"

namespace vornik::util::cli {
namespace {

// Visits cmd before its children, depth first.
void ForEachCommand(Command& cmd, const std::function<void(Command&)>& fn) {
  fn(cmd);
  for (const auto& child : cmd.commands()) ForEachCommand(*child, fn);
}

// Visits each command's own flags, then its persistent flags.
void ForEachFlag(Command& root, const std::function<void(Flag&)>& fn) {
  ForEachCommand(root, [&](Command& c) {
    for (FlagSet* set : {&c.Flags(), &c.PersistentFlags()}) {
      for (const auto& f : set->flags()) fn(*f);
    }
  });
}

// The command that `path` names below `root`, or nullptr.
Command* FindPath(Command& root, const std::vector<std::string>& path) {
  Command* cmd = &root;
  for (const auto& name : path) {
    // Any unknown name makes the whole path unknown. An empty path yields root itself.
    cmd = cmd->FindChild(name);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void AddBuiltins(Command& root) {
  // A tree without subcommands gets neither built-in. A child that already has the name is left in
  // place, so repeated Execute calls add nothing twice.
  if (root.commands().empty()) return;
  if (root.FindChild("help") == nullptr) {
    auto& help = root.AddCommand(std::make_unique<Command>(
        "help", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + root.name() +
            " help [path to command] for full details."));
    // Treats the arguments as a path of subcommand names. An unknown topic prints a message and
    // the root usage but still returns Ok.
    help.SetRun([&root](Command& self, const std::vector<std::string>& args) -> Status {
      Command* target = FindPath(root, args);
      if (target == nullptr) {
        self.OutOrStdout() << "Unknown help topic [`" << Join(args) << "`]\n" << root.UsageString();
      } else {
        self.OutOrStdout() << target->HelpString();
      }
      return Ok();
    });
  }
  if (root.FindChild("completion") == nullptr) {
    auto& completion = root.AddCommand(std::make_unique<Command>(
        "completion", "Generate the autocompletion script for bash",
        "Generate the autocompletion script for bash.\n\nTo load completions in the current "
        "shell session:\n\n  source <(" +
            root.name() + " completion)"));
    completion.SetRun([&root](Command& self, const std::vector<std::string>&) -> Status {
      self.OutOrStdout() << BashCompletion(root);
      return Ok();
    });
  }
}

}  // namespace

// One command of the tree with its CLI11 mirror.
struct Node {
  // Node ties a Command to its CLI11 App, the -h/--help option on that level, and one CLI11 option
  // per flag visible there.
  Command* cmd;
  CLI::App* app;
  CLI::Option* help;
  std::vector<std::pair<Flag*, CLI::Option*>> flags;
};

struct Executor {
  Command& root;
  std::ostream& out;
  std::ostream& err;
  CLI::App app;
  std::vector<Node> nodes;

  Executor(Command& r, std::ostream& o, std::ostream& e) : root(r), out(o), err(e) {}

  static void Configure(CLI::App& a) {
    // With no arguments this removes CLI11's own help flag. allow_extras leaves unknown words in
    // remaining() instead of failing the parse. At most one subcommand may be selected per level.
    a.set_help_flag();
    a.allow_extras();
    a.require_subcommand(0, 1);
  }

  void Mirror(Command& cmd, CLI::App& a) {
    Configure(a);
    Node node{&cmd, &a, a.add_flag("-h,--help"), {}};
    // Own options, then the ancestors' persistent ones that they do not shadow.
    std::set<std::string> names;
    auto add = [&](Flag& f) {
      if (!names.insert(f.name()).second) return;
      // A bool flag takes no value. Every other flag takes exactly one, and the last of repeated
      // uses wins.
      CLI::Option* opt = f.type() == FlagType::kBool
                             ? a.add_flag("--" + f.name())
                             : a.add_option("--" + f.name())
                                   ->expected(1)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      node.flags.emplace_back(&f, opt);
    };
    for (FlagSet* set : {&cmd.flags_, &cmd.persistent_}) {
      for (const auto& f : set->flags()) add(*f);
    }
    for (Command* c = cmd.parent_; c != nullptr; c = c->parent_) {
      for (const auto& f : c->persistent_.flags()) add(*f);
    }
    // The node is pushed before the children are mirrored, so nodes.front() is always the root.
    // Chain keeps pointers into nodes, so nodes must not grow after Mirror has finished.
    nodes.push_back(std::move(node));
    for (const auto& child : cmd.children_) {
      Mirror(*child, *a.add_subcommand(child->name(), child->short_desc()));
    }
  }

  Node& NodeOf(const CLI::App* a) {
    for (auto& n : nodes) {
      if (n.app == a) return n;
    }
    // Falls back to the root node when the app is not found.
    return nodes.front();
  }

  // The selected commands from the root down, as far as parsing got.
  std::vector<Node*> Chain() {
    std::vector<Node*> chain{&nodes.front()};
    for (;;) {
      auto subs = chain.back()->app->get_subcommands();
      if (subs.empty()) return chain;
      // Follows the first selected subcommand at each level. require_subcommand(0, 1) allows no
      // more than one.
      chain.push_back(&NodeOf(subs.front()));
    }
  }

  int Fail(const Command& cmd, const std::string& message) {
    err << "Error: " << message << "\n" << cmd.UsageString() << "\n";
    err.flush();
    return 1;
  }

  static int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
    // Builds the built-ins, routes every command's output, and resets every flag to its default,
    // so that nothing from an earlier Execute on the same tree leaks into this one.
    AddBuiltins(root);
    ForEachCommand(root, [&](Command& c) {
      c.out_ = &out;
      c.err_ = &err;
    });
    ForEachFlag(root, [](Flag& f) { f.Reset(); });
    // A fresh Executor each time rebuilds the CLI11 mirror from the current tree.
    int status = Executor(root, out, err).Run(args);
    out.flush();
    // Stream pointers are cleared so that no command keeps a pointer to a stream that may not
    // outlive this call.
    ForEachCommand(root, [](Command& c) {
      c.out_ = nullptr;
      c.err_ = nullptr;
    });
    return status;
  }

  int Run(const std::vector<std::string>& args) {
    // Words after "--" never reach CLI11, which would take them for extras.
    std::vector<std::string> words, tail;
    bool dashdash = false;
    for (const auto& a : args) {
      if (dashdash) {
        tail.push_back(a);
      } else if (a == "--") {
        dashdash = true;
      } else {
        words.push_back(a);
      }
    }
    // CLI11 refuses "--name=" with an empty value; hand it over as two words.
    std::set<std::string> bools;
    ForEachFlag(root, [&](Flag& f) {
      if (f.type() == FlagType::kBool) bools.insert(f.name());
    });
    std::vector<std::string> split;
    for (const auto& w : words) {
      // Applies only to a word of the form "--name=" where '=' appears only at the end and name is
      // not a bool flag. For example, "--out=" becomes "--out" and "". Bool flags are excluded
      // because they would not take the following empty word.
      if (w.size() > 3 && w.starts_with("--") && w.back() == '=' && w.find('=') == w.size() - 1 &&
          !bools.contains(w.substr(2, w.size() - 3))) {
        split.push_back(w.substr(0, w.size() - 1));
        split.emplace_back();
      } else {
        split.push_back(w);
      }
    }

    try {
      Mirror(root, app);
    } catch (const CLI::ConstructionError& e) {
      return Fail(root, e.what());  // two options or commands of one name
    }
    // CLI11 takes the words in reverse order.
    std::vector<std::string> reversed(split.rbegin(), split.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      std::string message = e.what();
      if (e.get_name() == "ArgumentMismatch") {
        // Keeps only the text before the first ':' of the CLI11 message.
        message = "flag needs an argument: " + message.substr(0, message.find(':'));
      }
      // The usage printed is that of the deepest command selected before parsing stopped.
      return Fail(*Chain().back()->cmd, message);
    }

    std::vector<Node*> chain = Chain();
    Command& leaf = *chain.back()->cmd;
    std::vector<std::string> positional;
    for (Node* n : chain) {
      // Words CLI11 left unconsumed at this level are classified by shape. "--x" or "--x=v" is an
      // unknown long flag. "-x…" is an unknown shorthand. A plain word at a command that has
      // subcommands is an unknown command. Anything else, including a lone "-", is positional.
      for (const auto& w : n->app->remaining(false)) {
        if (w.size() > 1 && w.starts_with("--")) {
          return Fail(leaf, "unknown flag: " + w.substr(0, w.find('=')));
        }
        if (w.size() > 1 && w.starts_with("-")) {
          return Fail(leaf, "unknown shorthand flag: '" + w.substr(1, 1) + "' in " + w);
        }
        if (!n->cmd->commands().empty()) {
          return Fail(leaf, "unknown command \"" + w + "\" for \"" + n->cmd->CommandPath() + "\"");
        }
        positional.push_back(w);
      }
    }
    // Words after "--" come last, in their original order.
    positional.insert(positional.end(), tail.begin(), tail.end());

    for (Node* n : chain) {
      for (auto& [flag, opt] : n->flags) {
        if (opt->count() == 0) continue;
        // The last result is used, matching TakeLast. A used option with no result yields "".
        const std::string text = opt->results().empty() ? std::string() : opt->results().back();
        if (auto st = flag->Set(text); !st) {
          return Fail(leaf, "invalid argument \"" + text + "\" for \"--" + flag->name() +
                                "\" flag: " + st.error().message());
        }
        // A bound flag that was given on the command line records its parsed value in the store's
        // flag layer.
        if (flag->store_ != nullptr) flag->store_->SetFlag(flag->key_, flag->value_text());
      }
    }

    for (Node* n : chain) {
      // Help on any level prints the leaf's help. Flag values have already been checked at this
      // point, so a bad value still fails even with --help.
      if (n->help->count() > 0) {
        out << leaf.HelpString();
        return 0;
      }
    }
    // A leaf that cannot run prints its help and exits with 0.
    if (!leaf.Runnable()) {
      out << leaf.HelpString();
      return 0;
    }
    for (Node* n : chain) {
      // Initializers run from the root down, only when the leaf is actually about to run.
      for (const auto& init : n->cmd->initializers_) init();
    }
    if (leaf.pre_run_) {
      if (auto st = leaf.pre_run_(leaf, positional); !st) return Fail(leaf, st.error().message());
    }
    // run_ is reached only when pre_run_ is absent or has succeeded. Either failure is reported
    // against the leaf.
    if (auto st = leaf.run_(leaf, positional); !st) return Fail(leaf, st.error().message());
    return 0;
  }
};

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  return Executor::Execute(root, args, out, err);
}

int Execute(Command& root, int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0], the program name, is skipped.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(root, args, std::cout, std::cerr);
}

}  // namespace vornik::util::cli
