#include "display/row.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "util/quote.h"
#include "util/text.h"

namespace pathgauge {
namespace {

// Appends `lead` blanks, then `text` right-aligned in at least `width` characters.
void appendRight(std::string& out, size_t lead, std::string_view text, size_t width) {
  out.append(lead + (text.size() < width ? width - text.size() : 0), ' ');
  out.append(text);
}

// Appends `lead` blanks and `v` as "%*.1f" prints it in `width`.
void appendFixed1(std::string& out, double v, size_t width, size_t lead = 0) {
  std::string text(static_cast<size_t>(std::snprintf(nullptr, 0, "%.1f", v)), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.1f", v);
  appendRight(out, lead, text, width);
}

// The same for a figure where 0 means none: a hyphen at the right end instead.
void appendFigure(std::string& out, double v, size_t width, size_t lead) {
  if (v == 0) {
    appendRight(out, lead, "-", width);
  } else {
    appendFixed1(out, v, width, lead);
  }
}

// The bar level of an answer: eight equal bands from best to worst, at least kMinScaleMs wide.
int level(double rtt, double best, double worst) {
  if (!(best > 0 && worst > best)) return 0;
  double divisor = worst - best;
  if (divisor < kMinScaleMs) divisor = kMinScaleMs;
  const double v = (rtt - best) / divisor * 8;
  if (v >= kLevels - 1) return kLevels - 1;  // also keeps the cast below in range
  if (v > 0) return static_cast<int>(v);     // truncates toward zero
  return 0;
}

// Appends the responders' text, escaped, as long as it fits in `budget` bytes: whole characters
// and whole escapes only. Returns whether all of it fitted. Escaping the name and each ", " and
// address one after the other gives what escaping the joined text would: the joins are ASCII.
// `addrs` are the responders' dotted texts.
bool appendResponders(std::string& out, const std::string& host,
                      const std::vector<std::string>& addrs, size_t budget) {
  // The name stands in the place of the first address, whichever responder it belongs to.
  const std::string& name = host.empty() ? addrs[0] : host;
  size_t before = out.size();
  if (AppendEscaped(out, name, budget) != name.size()) return false;
  budget -= out.size() - before;
  for (size_t i = 1; i < addrs.size(); ++i) {
    for (std::string_view piece : {std::string_view(", "), std::string_view(addrs[i])}) {
      before = out.size();
      if (AppendEscaped(out, piece, budget) != piece.size()) return false;
      budget -= out.size() - before;
    }
  }
  return true;
}

}  // namespace

std::string FormatMs(double ms) {
  std::string out;
  appendFigure(out, ms, 7, 0);
  return out;
}

std::string FormatDev(double ms) {
  std::string out;
  appendFigure(out, ms, 6, 0);
  return out;
}

std::string FormatHost(const HopSnapshot& s, size_t limit) {
  if (s.addrs.empty()) return "???";
  // A name comes from outside and may hold anything: the terminal gets its escaped form, so no
  // control or format character acts on it. The limit counts the bytes shown, and the cut keeps
  // whole characters and whole escapes, so it never leaves broken UTF-8 or half an escape behind.
  std::vector<std::string> addrs;
  for (Ipv4 a : s.addrs) addrs.push_back(a.ToString());
  std::string out;
  if (appendResponders(out, s.host, addrs, limit)) return out;
  out.clear();
  appendResponders(out, s.host, addrs, limit >= 3 ? limit - 3 : 0);
  out += "...";
  return out;
}

std::string RenderHistory(const std::vector<HistEntry>& history, double best, double worst) {
  std::string out;
  // A snapshot never holds more than kHistoryLen cells; were it to, the newest would be shown.
  const size_t n = std::min<size_t>(history.size(), kHistoryLen);
  out.append(kHistoryLen - n, ' ');  // right-aligned: the newest cell is always last
  for (size_t i = history.size() - n; i < history.size(); ++i) {
    const HistEntry& e = history[i];
    const bool newest = i + 1 == history.size();
    std::string_view colour;
    int bar;
    if (e.timedOut) {
      bar = kLevels - 1;
      colour = newest ? kCyan : kRed;
    } else {
      bar = level(e.rtt, best, worst);
      if (newest) {
        colour = kCyan;
      } else if (best > 0 && e.rtt > kSpikeFactor * best) {
        colour = kYellow;
      } else {
        colour = kGreen;
      }
    }
    out += colour;
    AppendUtf8(out, kSparkLevels[bar]);
    out += kReset;
  }
  return out;
}

void RenderHopRow(const HopSnapshot& s, std::string& line) {
  line += "  ";
  AppendPadRight(line, std::to_string(s.ttl), kColumns[0].width);
  line += "  ";
  AppendPadRight(line, FormatHost(s, kHostLimitBytes), kColumns[1].width);
  line += "  ";

  std::string_view colour, close;
  if (s.loss >= kLossRedPercent) {
    colour = kRed;
  } else if (s.loss >= kLossYellowPercent) {
    colour = kYellow;
  } else if (s.recv >= 1) {
    colour = kGreen;
  }
  if (!colour.empty()) close = kReset;  // a hop without any probe yet has no colour
  line += colour;
  appendFixed1(line, s.loss, 5);
  line += '%';
  line += close;

  appendRight(line, 2, std::to_string(s.sent), 4);
  appendRight(line, 2, std::to_string(s.recv), 4);
  if (s.lastTimeout) {
    line += "  timeout";
  } else {
    // The Last column shows a figure only above 0, the others any figure but 0; the figures are
    // never negative, so both mean the same.
    appendFigure(line, s.last > 0 ? s.last : 0, 7, 2);
  }
  appendFigure(line, s.avg, 7, 2);
  appendFigure(line, s.best, 7, 2);
  appendFigure(line, s.worst, 7, 2);
  appendFigure(line, s.stddev, 6, 2);
  line += "  ";
  line += RenderHistory(s.history, s.best, s.worst);
  if (s.reached) {
    line += kGreen;
    line += " \u2713";
    line += kReset;
  }
  // A row can be shorter than the one it overwrites (a lost check mark, a narrower count).
  line += kEraseLine;
  line += '\n';
}

}  // namespace pathgauge
