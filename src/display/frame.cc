#include "display/frame.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "display/ansi.h"
#include "display/row.h"
#include "util/quote.h"
#include "util/text.h"

namespace pathgauge {
namespace {

constexpr int kRuleLen = 129;  // "─" after the two leading spaces: 131 columns

// The clock text of the title: "mm:ss" below an hour, else "h:mm:ss" with as many hour digits as
// needed. Whole units, truncated; a negative duration reads as 0.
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

// The target as the title shows it: the target alone when it is the dotted quad of `ip`, else
// "target (dotted quad)" with the target escaped as Escape() does.
std::string formatLabel(const std::string& target, Ipv4 ip) {
  std::string quad = ip.ToString();
  if (target == quad) return target;
  // A name that resolved may still hold control bytes (a hosts file takes any token).
  return Escape(target) + " (" + quad + ")";
}

// Line 1 and the empty line 2 of the frame, both newlines included.
std::string formatTitle(const std::string& target, Ipv4 ip, Duration elapsed) {
  std::string line;
  line += kBold;
  line += "PathGauge";
  line += kReset;
  line += "  \u2192  ";
  AppendPadRight(line, formatLabel(target, ip), 44);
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

// "History (25s window)": the strip's heading, the number being the history length.
std::string historyLabel() { return "History (" + std::to_string(kHistoryLen) + "s window)"; }

// The bold heading line, newline included.
std::string headingLine() {
  std::string line = "  ";
  line += kBold;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    const Column& c = kColumns[i];
    if (i > 0) line += "  ";
    const std::string label = c.label.empty() ? historyLabel() : std::string(c.label);
    if (c.left) {
      AppendPadRight(line, label, c.width);
    } else {
      AppendPadLeft(line, label, c.width);
    }
  }
  line += kReset;
  line += '\n';
  return line;
}

// The rule under the heading, newline included.
std::string ruleLine() {
  std::string line = "  ";
  for (int i = 0; i < kRuleLen; ++i) line += "\u2500";
  line += '\n';
  return line;
}

}  // namespace

// A frame overwrites the previous one in place from the top-left corner. So that a shorter frame
// leaves no stale rows or check marks behind, the lines that can get shorter (the title, each
// row and the closing line) end in "\033[K", and "\033[J" erases everything below the frame.
// Neither changes the visible text.
std::string RenderFrame(const Tracer& tracer) {
  const std::vector<std::shared_ptr<Hop>>& hops = tracer.hops();
  // The hops in use, of the hops there are.
  const size_t rows =
      std::min(hops.size(), static_cast<size_t>(std::max<int64_t>(tracer.MaxActive(), 0)));
  std::string out;
  // Room for the fixed lines and rows of the usual width, so the frame grows without copies.
  out.reserve(1024 + rows * 512);
  out += kCursorHome;
  out += formatTitle(tracer.target(), tracer.targetIP(), tracer.clock().Now() - tracer.started());
  out += headingLine();
  out += ruleLine();
  for (size_t i = 0; i < rows; ++i) RenderHopRow(hops[i]->Snapshot(), out);
  // The closing newline's line may still hold a row of an earlier frame, so it is erased too.
  out += kEraseLine;
  out += '\n';
  out += kEraseBelow;
  return out;
}

}  // namespace pathgauge
