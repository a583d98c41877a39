// One line of the live table per hop: the hop number, responders, coloured loss, counts, the
// round-trip columns, a 25-cell history strip and a check mark where the path ended.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "display/ansi.h"
#include "hop/hop.h"

namespace pathgauge {

// Bars of the history strip, level 0 (lowest) to 7 (full block); written as UTF-8, 3 bytes each.
inline constexpr std::array<char32_t, 8> kSparkLevels = {
    U'\u2581', U'\u2582', U'\u2583', U'\u2584', U'\u2585', U'\u2586', U'\u2587', U'\u2588'};

inline constexpr size_t kHostLimitBytes = 28;     // bytes of the Host column before it is cut
inline constexpr double kLossRedPercent = 50;     // percent
inline constexpr double kLossYellowPercent = 10;  // percent
inline constexpr double kSpikeFactor = 3;         // an answer slower than 3 x best is yellow
inline constexpr double kMinScaleMs = 1;          // ms; the smallest span the levels divide
inline constexpr int kLevels = kSparkLevels.size();

// The columns that the heading and every row follow. Screen columns count characters from 1;
// each line starts with two spaces and two spaces separate neighbouring columns.
struct Column {
  std::string_view label;  // heading text; the history column's is made by HistoryLabel()
  int first;               // first screen column
  int width;               // minimum width in characters
  bool left;               // left-aligned in the heading (else right-aligned)
};
inline constexpr std::array<Column, 11> kColumns = {{
    {"Hop", 3, 4, true},
    {"Host", 9, 28, true},
    {"Loss%", 39, 6, false},
    {"Snt", 47, 4, false},
    {"Rcv", 53, 4, false},
    {"Last", 59, 7, false},
    {"Avg", 68, 7, false},
    {"Best", 77, 7, false},
    {"Wrst", 86, 7, false},
    {"StdD", 95, 6, false},
    {"", 103, kHistoryLen, true},
}};
inline constexpr int kMarkColumn = 129;  // the check mark; a space before it in column 128

// Each column starts two blanks after the previous one ends, and the mark follows the strip.
constexpr bool ColumnsAbut() {
  for (size_t i = 1; i < kColumns.size(); ++i) {
    if (kColumns[i].first != kColumns[i - 1].first + kColumns[i - 1].width + 2) return false;
  }
  return kColumns.front().first == 3 &&
         kColumns.back().first + kColumns.back().width + 1 == kMarkColumn;
}
static_assert(ColumnsAbut());

// "      -" for 0 (no value), else "%7.1f".
std::string FormatMs(double ms);
// "     -" for 0 (no value), else "%6.1f".
std::string FormatDev(double ms);

// The Host column's text: "???" without a responder; else the name (or the first address) and
// every further address, joined with ", ", escaped as Escape() does, and cut to `limit` bytes
// with "..." at the end. The cut keeps only whole characters and whole escapes, so what stands
// before the "..." may be a few bytes short of `limit` - 3. No character shown takes more columns
// than bytes, so the text is at most `limit` columns wide too.
std::string FormatHost(const HopSnapshot& s, size_t limit);

// The strip: always kHistoryLen visible characters, right-aligned, each cell its own colour,
// bar and reset. `best` and `worst` are in ms and scale the bars.
std::string RenderHistory(const std::vector<HistEntry>& history, double best, double worst);

// Appends the hop's row, newline included, to `line`: the frame that holds it leaves in one write.
void RenderHopRow(const HopSnapshot& s, std::string& line);

}  // namespace pathgauge
