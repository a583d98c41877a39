// One whole frame of the live screen: the title line, the column headings, a rule, one row per
// hop in use and a closing newline, written over the previous frame from the top-left corner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hop/hop.h"
#include "platform/ipv4.h"
#include "util/clock.h"

namespace pathgauge {

// The clock text of the title: "mm:ss" below an hour, else "h:mm:ss" with as many hour digits as
// needed. Whole units, truncated; a negative duration reads as 0.
std::string formatElapsed(Duration d);

// The target as the title shows it: the target alone when it is the dotted quad of `ip`, else
// "target (dotted quad)" with the target escaped as Escape() does.
std::string FormatLabel(const std::string& target, Ipv4 ip);

// Line 1 and the empty line 2 of the frame, both newlines included.
std::string FormatTitle(const std::string& target, Ipv4 ip, Duration elapsed);

// "History (25s window)": the strip's heading, the number being the history length.
std::string HistoryLabel();

// The bold heading line and the rule under it, newlines included.
const std::string& FormatHeading();
const std::string& FormatRule();

// Gives the snapshot of row `i` (hop i + 1); called once per row, when the row is due.
using SnapshotSource = std::function<HopSnapshot(int64_t i)>;

// Appends a whole frame with `rows` hop rows (none when `rows` is not above 0) to `out`. The
// frame is built in memory so that it can leave in one write: a terminal never shows half of it.
void AppendFrame(std::string& out, const std::string& target, Ipv4 ip, Duration elapsed,
                 int64_t rows, const SnapshotSource& snapshotOf);
std::string FormatFrame(const std::string& target, Ipv4 ip, Duration elapsed, int64_t rows,
                        const SnapshotSource& snapshotOf);

}  // namespace pathgauge
