#include "display/frame.h"

#include <cinttypes>
#include <string_view>

#include "display/ansi.h"
#include "display/row.h"
#include "util/quote.h"
#include "util/text.h"

namespace pathgauge {
namespace {

constexpr int kRuleLen = 129;  // "─" after the two leading spaces: 131 columns

}  // namespace

std::string formatElapsed(Duration d) {
  const int64_t ns = d.count() > 0 ? d.count() : 0;
  const int64_t totalSeconds = ns / 1000000000;
  const int64_t h = totalSeconds / 3600;
  const int64_t m = totalSeconds / 60 % 60;
  const int64_t s = totalSeconds % 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64, m, s);
  }
  return buf;
}

std::string FormatLabel(const std::string& target, Ipv4 ip) {
  std::string quad = ip.ToString();
  if (target == quad) return target;
  // A name that resolved may still hold control bytes (a hosts file takes any token).
  return Escape(target) + " (" + quad + ")";
}

std::string FormatTitle(const std::string& target, Ipv4 ip, Duration elapsed) {
  std::string line;
  line += kBold;
  line += "PathGauge";
  line += kReset;
  line += "  \u2192  ";
  AppendPadRight(line, FormatLabel(target, ip), 44);
  line += "  ";
  line += formatElapsed(elapsed);
  line += "  ";
  line += kDim;
  line += "[q] quit";
  line += kReset;
  // A long label or a longer clock text in an earlier frame may have reached further right.
  line += kEraseLine;
  line += "\n\n";
  return line;
}

std::string HistoryLabel() {
  char buf[48];
  std::snprintf(buf, sizeof buf, "History (%ds window)", kHistoryLen);
  return buf;
}

const std::string& FormatHeading() {
  // Constant text, made once: a frame only copies it.
  static const std::string heading = [] {
    std::string line = "  ";
    line += kBold;
    for (size_t i = 0; i < kColumns.size(); ++i) {
      const Column& c = kColumns[i];
      if (i > 0) line += "  ";
      const std::string label = c.label.empty() ? HistoryLabel() : std::string(c.label);
      if (c.left) {
        AppendPadRight(line, label, c.width);
      } else {
        AppendPadLeft(line, label, c.width);
      }
    }
    line += kReset;
    line += '\n';
    return line;
  }();
  return heading;
}

const std::string& FormatRule() {
  static const std::string rule = [] {
    std::string line = "  ";
    for (int i = 0; i < kRuleLen; ++i) line += "\u2500";
    line += '\n';
    return line;
  }();
  return rule;
}

namespace {

// A frame overwrites the previous one in place from the top-left corner. So that a shorter frame
// leaves no stale rows or check marks behind, the lines that can get shorter (the title, each
// row and the closing line) end in "\033[K", and "\033[J" erases everything below the frame.
// Neither changes the visible text. `appendRow(out, i)` appends row i.
template <typename AppendRow>
void appendFrame(std::string& out, const std::string& target, Ipv4 ip, Duration elapsed,
                 int64_t rows, const AppendRow& appendRow) {
  out += kCursorHome;
  out += FormatTitle(target, ip, elapsed);
  out += FormatHeading();
  out += FormatRule();
  for (int64_t i = 0; i < rows; ++i) appendRow(out, i);
  // The closing newline's line may still hold a row of an earlier frame, so it is erased too.
  out += kEraseLine;
  out += '\n';
  out += kEraseBelow;
}

// Room for the fixed lines and rows of the usual width, so the frame grows without copies.
std::string frameBuffer(int64_t rows) {
  std::string out;
  out.reserve(1024 + static_cast<size_t>(rows > 0 ? rows : 0) * 512);
  return out;
}

}  // namespace

void AppendFrame(std::string& out, const std::string& target, Ipv4 ip, Duration elapsed,
                 int64_t rows, const SnapshotSource& snapshotOf) {
  appendFrame(out, target, ip, elapsed, rows,
              [&](std::string& o, int64_t i) { renderHopRow(snapshotOf(i), o); });
}

std::string FormatFrame(const std::string& target, Ipv4 ip, Duration elapsed, int64_t rows,
                        const SnapshotSource& snapshotOf) {
  std::string out = frameBuffer(rows);
  AppendFrame(out, target, ip, elapsed, rows, snapshotOf);
  return out;
}

}  // namespace pathgauge
