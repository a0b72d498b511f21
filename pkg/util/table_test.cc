/*
 * Table-driven tests for the table utilities. They check CodePointCount on valid, cut and invalid
 * UTF-8, and TextTable rendering of widths, multi-line cells, missing or extra cells and colour
 * codes. They also check ColorWanted on a pseudo-terminal and a pipe under several NO_COLOR and
 * TERM settings.
 */
#include "pkg/util/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/util/fd.h"

namespace vornik::util {
namespace {

TEST(CodePointCountTest, CountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"检查插件", 4},           // three bytes each
      {"caf\xc3\xa9", 4},        // two-byte é
      {"\xf0\x9f\x98\x80!", 2},  // four-byte emoji
      {"\xff\xfe", 2},           // invalid bytes count one each
      {"\xe6\xa3", 2},           // a cut sequence: each byte alone
      {"\xc0\xaf", 2},           // overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CodePointCount(c.text), c.want);
  }
}

TEST(TextTableTest, Render) {
  struct Case {
    std::string name;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    bool color;
    std::string want;
  };
  // Expected widths are the header or the widest cell plus 2: "Description" has 11 code points, so
  // its column is 13 wide and "中文描述" (4) gets 9 spaces. In the multi-line case the trailing
  // newline adds a third, blank line. In the colour case the reset follows the header's line
  // break, and each first cell is coloured together with its padding.
  const std::vector<Case> cases = {
      {"header only", {"Name", "Version"}, {}, false, "Name  Version  \n"},
      {"widest cell sets the width, last column padded too",
       {"Name", "OS"},
       {{"a-long-name", "linux"}, {"b", ""}},
       false,
       "Name         OS     \n"
       "a-long-name  linux  \n"
       "b                   \n"},
      {"CJK counts one per character",
       {"Name", "Description"},
       {{"demo", "中文描述"}, {"x", "ab"}},
       false,
       "Name  Description  \n"
       "demo  中文描述         \n"
       "x     ab           \n"},
      {"multi-line cell spreads the row, width from its longest line",
       {"Name", "Check Result", "Check Error"},
       {{"p", "one\nthree\n", "exit status 1"}},
       false,
       "Name  Check Result  Check Error    \n"
       "p     one           exit status 1  \n"
       "      three                        \n"
       "                                   \n"},
      {"missing cells are blank, extra ones dropped",
       {"A", "B"},
       {{"x"}, {"1", "2", "3"}},
       false,
       "A  B  \n"
       "x     \n"
       "1  2  \n"},
      {"colour wraps the header line and every first cell",
       {"Name", "Description"},
       {{"p", "a\nb"}},
       true,
       "\x1b[32;4mName  Description  \n\x1b[0m"
       "\x1b[33mp     \x1b[0ma            \n"
       "\x1b[33m      \x1b[0mb            \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextTable table(c.header);
    for (const auto& row : c.rows) table.AddRow(row);
    EXPECT_EQ(table.Render(c.color), c.want);
  }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Saves the current value before changing it, and a null value unsets the variable. name_ keeps
  // only the pointer, so name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Puts back the saved value, or unsets the variable if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ColorWantedTest, OnlyForTerminalsWithoutNoColorOrDumbTerm) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // The write end of a pipe is never a terminal, so ColorWanted must refuse it in every case.
  UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);

  // Opens a pseudo-terminal pair: grantpt and unlockpt make the slave usable, and the slave opened
  // through ptsname is the terminal under test. O_NOCTTY keeps it from becoming the controlling
  // terminal.
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  UniqueFd tty(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(tty.valid());

  struct Case {
    const char* no_color;
    const char* term;
    bool on_tty;
  };
  // An empty NO_COLOR counts as unset and an unset TERM still allows colour; only a non-empty
  // NO_COLOR or TERM=dumb turns colour off.
  const std::vector<Case> cases = {
      {nullptr, "xterm", true}, {"", "xterm", true},      {"1", "xterm", false},
      {nullptr, "dumb", false}, {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NO_COLOR=") + (c.no_color ? c.no_color : "(unset)") +
                 " TERM=" + (c.term ? c.term : "(unset)"));
    // Both variables are restored at the end of each iteration, so no case leaks into the next
    // one.
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(ColorWanted(tty.get()), c.on_tty);
    EXPECT_FALSE(ColorWanted(w.get()));
  }
}

}  // namespace
}  // namespace vornik::util
