// "RESET_PASSWORD" tasks: create an administrator account or reset its
// password. The clear password is hashed at once and never kept.
#pragma once

#include <string>
#include <string_view>

#include "pkg/worker/task.h"

namespace vornik::worker {

inline constexpr char kSudoersFile[] = "/etc/sudoers.d/vornik-baremetal-assist-user";

class UseraddTask final : public Task {
 public:
  UseraddTask(std::string userName, std::string hashedPasswd)
      : UserName(std::move(userName)), HashedPasswd(std::move(hashedPasswd)) {}
  util::Result<std::string> GenScript() const override;
  std::string Name() const override;

  std::string UserName;
  std::string HashedPasswd;
};

// Needs non-empty "username" (a valid account name) and "password" in args.
util::Result<std::unique_ptr<Task>> NewUseraddTask(const std::string& script, const TaskArgs& args);

// 1 to 32 characters of [A-Za-z0-9._-], not starting with "-".
util::Status ValidateUserName(std::string_view name);

// s as one single-quoted shell word.
std::string ShellQuote(std::string_view s);

// The account script for a validated name and a crypt hash; sudoers is the
// drop-in file to append to (tests point it elsewhere).
std::string AccountScript(std::string_view userName, std::string_view hashedPasswd,
                          std::string_view sudoers = kSudoersFile);

}  // namespace vornik::worker
