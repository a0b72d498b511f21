/*
 * Builds the shell script that creates an account with password-free sudo, or only resets its
 * password when the account exists, and builds the task that carries it. NewUseraddTask checks the
 * arguments, validates the name and keeps only the value util::Mkpasswd makes from the password.
 * GenScript validates the name again and passes name and hash to AccountScript, which shell-quotes
 * each value before Render puts it into the template.
 */
#include "pkg/worker/useradd.h"

#include <map>

#include "pkg/util/crypto.h"
#include "pkg/util/file.h"

namespace vornik::worker {
namespace {

// Stops at the first failing command. `id` prints the account's identity when
// it exists; its complaint about a missing account goes to stderr, which is
// not reported.
constexpr char kAccountTemplate[] = R"(set -e
if id -- {{user}}; then
  printf 'user %s exist\n' {{user}}
else
  useradd -m -- {{user}}
  printf '%s ALL=(ALL) NOPASSWD:ALL\n' {{user}} >> {{sudoers}}
  chmod 0440 {{sudoers}}
  printf 'useradd %s ok\n' {{user}}
fi
printf '%s:%s\n' {{user}} {{hash}} | chpasswd -e
printf 'chpasswd %s ok\n' {{user}}
)";

// Replaces every {{name}} of the template by its value.
std::string Render(std::string_view templ, const std::map<std::string, std::string>& values) {
  // Text between placeholders is copied as is. A name with no value becomes empty, and an unclosed
  // "{{" ends the scan, so the rest is copied literally. Example: "a{{user}}b" with user = "'bob'"
  // gives "a'bob'b".
  std::string out;
  size_t pos = 0;
  while (pos < templ.size()) {
    size_t open = templ.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = templ.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(templ.substr(pos, open - pos));
    auto it = values.find(std::string(templ.substr(open + 2, close - open - 2)));
    if (it != values.end()) out += it->second;
    pos = close + 2;
  }
  out.append(templ.substr(pos));
  return out;
}

bool PortableNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

util::Status ValidateUserName(std::string_view name) {
  // The && chain tests emptiness before front(), so an empty name is rejected without reading a
  // character.
  bool ok = !name.empty() && name.size() <= 32 && name.front() != '-';
  for (char c : name) ok = ok && PortableNameChar(c);
  if (!ok) {
    return util::MakeError(
        "invalid username: must be 1 to 32 characters of letters, digits, '.', '_' or '-', "
        "not starting with '-'");
  }
  return {};
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // A single quote cannot appear inside single quotes, so it closes the word, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string AccountScript(std::string_view userName, std::string_view hashedPasswd,
                          std::string_view sudoers) {
  // Every value is quoted, the hash and the sudoers path included, so each stays one shell word in
  // the script.
  return Render(kAccountTemplate, {{"user", ShellQuote(userName)},
                                   {"hash", ShellQuote(hashedPasswd)},
                                   {"sudoers", ShellQuote(sudoers)}});
}

util::Result<std::string> UseraddTask::GenScript() const {
  // UserName is a public field, so the name is checked again here and not only in NewUseraddTask.
  VORNIK_TRY(ValidateUserName(UserName));
  return AccountScript(UserName, HashedPasswd);
}

std::string UseraddTask::Name() const { return util::Filename(__FILE__); }

util::Result<std::unique_ptr<Task>> NewUseraddTask(const std::string&, const TaskArgs& args) {
  auto user = args.find("username");
  if (user == args.end() || user->second.empty()) {
    return util::MakeError("script args missing: username");
  }
  auto pass = args.find("password");
  if (pass == args.end() || pass->second.empty()) {
    return util::MakeError("script args missing: password");
  }
  VORNIK_TRY(ValidateUserName(user->second));
  return std::make_unique<UseraddTask>(user->second, util::Mkpasswd(pass->second));
}

}  // namespace vornik::worker
