/*
 * Lays out rows of string cells as a left-aligned, space-padded text table, with widths measured
 * in UTF-8 code points. AddRow splits each cell at its line breaks and stores one entry per output
 * line in lines_, so Render only sizes the columns over header_ and lines_ and then emits them.
 * When asked, Render also wraps the header and the first column in ANSI escape codes.
 */
#include "pkg/util/table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vornik::util {
namespace {

// Added to every column's widest code-point count, which gives the two spaces between columns and
// after the last one.
constexpr std::size_t kPadding = 2;
constexpr char kHeaderOn[] = "\x1b[32;4m";
constexpr char kFirstColumnOn[] = "\x1b[33m";
constexpr char kReset[] = "\x1b[0m";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t SequenceLength(std::string_view s) {
  // Reads s[0] without a check, so callers must pass non-empty text; CodePointCount's loop
  // guarantees that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // Four-byte sequences get the same narrowing: 0xF0 needs a second byte of at least 0x90 to
    // rule out overlong forms, and 0xF4 at most 0x8F to stay at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end of the text counts as invalid.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Always returns at least one piece: "" gives {""}, and a trailing newline adds an empty last
// piece, so "one\nthree\n" gives three pieces.
std::vector<std::string> SplitLines(const std::string& cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = cell.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(cell.substr(start));
      return out;
    }
    out.push_back(cell.substr(start, nl - start));
    start = nl + 1;
  }
}

void AppendPadded(std::string& out, const std::string& cell, std::size_t width) {
  out += cell;
  // std::min keeps the pad count from wrapping below zero when a cell is already wider than width.
  out.append(width - std::min(width, CodePointCount(cell)), ' ');
}

}  // namespace

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    std::size_t n = SequenceLength(text);
    // An invalid byte is skipped alone and still counted, so "\xff\xfe" counts 2.
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

bool ColorWanted(int fd) {
  if (isatty(fd) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

TextTable::TextTable(std::vector<std::string> header) : header_(std::move(header)) {}

void TextTable::AddRow(const std::vector<std::string>& cells) {
  // height starts at 1, so a row with no cells still produces one blank output line.
  std::vector<std::vector<std::string>> split(header_.size());
  std::size_t height = 1;
  for (std::size_t i = 0; i < header_.size() && i < cells.size(); ++i) {
    split[i] = SplitLines(cells[i]);
    height = std::max(height, split[i].size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    std::vector<std::string> row(header_.size());
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (line < split[i].size()) row[i] = std::move(split[i][line]);
    }
    lines_.push_back(std::move(row));
  }
}

std::string TextTable::Render(bool color) const {
  std::vector<std::size_t> widths(header_.size());
  for (std::size_t i = 0; i < header_.size(); ++i) {
    // Example: header "Name" and a cell "a-long-name" give max(4+2, 11+2) = 13.
    widths[i] = CodePointCount(header_[i]) + kPadding;
    for (const auto& row : lines_) {
      widths[i] = std::max(widths[i], CodePointCount(row[i]) + kPadding);
    }
  }

  std::string out;
  if (color) out += kHeaderOn;
  for (std::size_t i = 0; i < header_.size(); ++i) AppendPadded(out, header_[i], widths[i]);
  out += '\n';
  if (color) out += kReset;

  for (const auto& row : lines_) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const bool wrap = color && i == 0;
      if (wrap) out += kFirstColumnOn;
      AppendPadded(out, row[i], widths[i]);
      if (wrap) out += kReset;
    }
    out += '\n';
  }
  return out;
}

}  // namespace vornik::util
