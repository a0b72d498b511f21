/*
 * Builds a bash completion script for a command tree. Collect walks the tree depth first and gives
 * each command an Entry holding its slash path and the words it may complete to: child names, its
 * own flags, its own and every ancestor's persistent flags (each name once), and the help flags.
 * BashCompletion emits one shell function with two steps. It first walks the typed words to find
 * the deepest known command path, then picks that path's word list for compgen.
 */
#include <cctype>
#include <string>
#include <vector>

#include "pkg/util/cli/command.h"

namespace vornik::util::cli {
namespace {

struct Entry {
  std::string path;  // "" for the root, "/sub/subsub" below it
  std::vector<std::string> words;
};

void Collect(const Command& cmd, const std::string& path, std::vector<Entry>& out) {
  Entry e{path, {}};
  for (const auto& child : cmd.commands()) e.words.push_back(child->name());
  // Flag names already added. The first occurrence wins, so own flags come before persistent ones
  // and a name is never offered twice.
  std::vector<std::string> seen;
  auto add = [&](const std::string& name) {
    for (const auto& s : seen) {
      if (s == name) return;
    }
    seen.push_back(name);
    e.words.push_back("--" + name);
  };
  for (const auto& f : cmd.Flags().flags()) add(f->name());
  // The loop starts at cmd itself, so this command's own persistent flags are included along with
  // those of every ancestor.
  for (const Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (const auto& f : c->PersistentFlags().flags()) add(f->name());
  }
  e.words.push_back("--help");
  e.words.push_back("-h");
  out.push_back(std::move(e));
  for (const auto& child : cmd.commands()) Collect(*child, path + "/" + child->name(), out);
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  std::string fn = "_";
  // The function name is the root name with each non-alphanumeric byte replaced by '_', so
  // "my-tool" gives "_my_tool". The unsigned char cast keeps isalnum defined for negative chars.
  for (char c : root.name()) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::vector<Entry> entries;
  Collect(root, "", entries);

  std::string s = "# bash completion for " + root.name() + "\n";
  s += fn + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" word i words=\"\"\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    word=\"${COMP_WORDS[i]}\"\n";
  // A word extends path only when path/word names a known subcommand. Flags, flag values and
  // unknown words leave it unchanged.
  s += "    case \"${path}/${word}\" in\n";
  std::string patterns;
  for (const auto& e : entries) {
    // The root's path "" can never match, because "${path}/${word}" always begins with '/'.
    if (e.path.empty()) continue;
    patterns += (patterns.empty() ? "" : "|") + ("\"" + e.path + "\"");
  }
  // A tree without subcommands gets no arm, which leaves an empty case.
  if (!patterns.empty()) s += "      " + patterns + ") path=\"${path}/${word}\" ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  case \"${path}\" in\n";
  for (const auto& e : entries) {
    s += "    \"" + e.path + "\") words=\"" + Join(e.words) + "\" ;;\n";
  }
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n";
  s += "}\n";
  s += "complete -F " + fn + " " + root.name() + "\n";
  return s;
}

}  // namespace vornik::util::cli
