// The plain text table of the plugin manager's listings.
//
//   TextTable t({"Name", "Version"});
//   t.AddRow({"demo", "1.0"});
//   std::cout << t.Render(ColorWanted(STDOUT_FILENO));
//
// Each column is as wide as its widest line (in Unicode code points, not
// bytes or display cells) plus 2; every cell, the last included, is
// left-aligned and padded with spaces to that width. A cell holding line
// breaks spreads its row over as many lines, the other columns blank there.
// With colour the header line (its line break included) is green and
// underlined and the padded first cell of every row line yellow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::util {

// Number of code points in UTF-8 text; each byte that does not start a valid
// sequence counts as one.
std::size_t CodePointCount(std::string_view text);

// Whether output to `fd` gets colour: it is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
bool ColorWanted(int fd);

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);

  // Cells beyond the header's count are dropped, missing ones are blank.
  void AddRow(const std::vector<std::string>& cells);

  // The header line and then the row lines, each ended by "\n".
  std::string Render(bool color) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> lines_;  // one entry per output line
};

}  // namespace vornik::util
