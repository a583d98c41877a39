#include "display/row.h"

#include <charconv>
#include <string_view>

#include "display/text.h"
#include "util/quote.h"

namespace pathgauge {
namespace {

// Appends `v` to the nearest tenth, right-aligned in at least `width` characters: what "%*.1f"
// prints, but without printf's cost, which dominated the frame time.
void appendFixed1(std::string& out, double v, int width) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  std::string_view text(buf, end - buf);
  std::string big;
  if (ec != std::errc()) {  // more digits than buf holds: rare, let printf size it
    big.resize(static_cast<size_t>(std::snprintf(nullptr, 0, "%.1f", v)) + 1);
    big.resize(static_cast<size_t>(std::snprintf(big.data(), big.size(), "%.1f", v)));
    text = big;
  }
  if (text.size() < static_cast<size_t>(width)) out.append(width - text.size(), ' ');
  out.append(text);
}

// Appends `v` in decimal; `width` > 0 right-aligns it, < 0 left-aligns it in -width characters.
void appendInt(std::string& out, int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // 20 digits and a sign always fit
  (void)ec;
  const size_t n = end - buf;
  const size_t w = width < 0 ? -width : width;
  if (width > 0 && n < w) out.append(w - n, ' ');
  out.append(buf, n);
  if (width < 0 && n < w) out.append(w - n, ' ');
}

// sparkLevels in UTF-8, encoded once.
const std::array<std::string, kLevels>& encodedLevels() {
  static const std::array<std::string, kLevels> bars = [] {
    std::array<std::string, kLevels> b;
    for (int i = 0; i < kLevels; ++i) AppendUtf8(b[i], sparkLevels[i]);
    return b;
  }();
  return bars;
}

// The bar level of an answer: eight equal bands from best to worst, at least kMinScale wide.
int level(double rtt, double best, double worst) {
  if (!(best > 0 && worst > best)) return 0;
  double divisor = worst - best;
  if (divisor < kMinScale) divisor = kMinScale;
  const double v = (rtt - best) / divisor * 8;
  if (v >= kLevels - 1) return kLevels - 1;  // also keeps the cast below in range
  if (v > 0) return static_cast<int>(v);     // truncates toward zero
  return 0;
}

}  // namespace

std::string fms(double ms) {
  if (ms == 0) return "      -";
  std::string out;
  appendFixed1(out, ms, 7);
  return out;
}

std::string fdev(double ms) {
  if (ms == 0) return "     -";
  std::string out;
  appendFixed1(out, ms, 6);
  return out;
}

std::string formatHost(const HopSnapshot& s, size_t limit) {
  if (s.addrs.empty()) return "???";
  // The name stands in the place of the first address, whichever responder it belongs to.
  std::string text = s.host.empty() ? s.addrs[0] : s.host;
  for (size_t i = 1; i < s.addrs.size(); ++i) {
    text += ", ";
    text += s.addrs[i];
    if (text.size() > limit) break;  // the rest would be cut anyway
  }
  // A name comes from outside and may hold anything: the terminal gets its escaped form, so no
  // control character acts on it. The limit counts the bytes shown, and the cut keeps whole
  // characters and whole escapes, so it never leaves broken UTF-8 or half an escape behind.
  std::string shown;
  shown.reserve(limit);
  size_t taken = AppendEscaped(shown, text, limit >= 3 ? limit - 3 : 0);
  const size_t cut = shown.size();  // where "..." goes if the rest does not fit
  taken += AppendEscaped(shown, std::string_view(text).substr(taken), limit - cut);
  if (taken == text.size()) return shown;
  shown.resize(cut);
  shown += "...";
  return shown;
}

std::string renderHistory(const std::vector<HistEntry>& history, double best, double worst) {
  std::string out;
  const size_t n = history.size();
  const size_t width = kHistoryLen;
  out.reserve(width + 12 * n);
  if (n < width) out.append(width - n, ' ');  // right-aligned: the newest cell is always last
  const auto& bars = encodedLevels();
  for (size_t i = 0; i < n; ++i) {
    const HistEntry& e = history[i];
    const bool newest = i + 1 == n;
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
    out.append(colour);
    out.append(bars[bar]);
    out.append(kReset);
  }
  return out;
}

void renderHopRow(HopSnapshot s, std::FILE* out) {
  std::string line;
  line.reserve(160 + 12 * kHistoryLen);
  line += "  ";
  appendInt(line, s.ttl, -4);
  line += "  ";
  AppendPadRight(line, formatHost(s, kHostLimit), kColumns[1].width);
  line += "  ";

  std::string_view colour, close;
  if (s.loss >= kLossRed) {
    colour = kRed;
  } else if (s.loss >= kLossYellow) {
    colour = kYellow;
  } else if (s.recv >= 1) {
    colour = kGreen;
  }
  if (!colour.empty()) close = kReset;  // a hop without any probe yet has no colour
  line += colour;
  appendFixed1(line, s.loss, 5);
  line += '%';
  line += close;

  line += "  ";
  appendInt(line, s.sent, 4);
  line += "  ";
  appendInt(line, s.recv, 4);
  line += "  ";
  if (s.lastTimeout) {
    line += "timeout";
  } else if (s.last > 0) {
    appendFixed1(line, s.last, 7);
  } else {
    line += "      -";
  }
  line += "  ";
  line += fms(s.avg);
  line += "  ";
  line += fms(s.best);
  line += "  ";
  line += fms(s.worst);
  line += "  ";
  line += fdev(s.stddev);
  line += "  ";
  line += renderHistory(s.history, s.best, s.worst);
  if (s.reached) {
    line += kGreen;
    line += " \u2713";
    line += kReset;
  }
  // A row can be shorter than the one it overwrites (a lost check mark, a narrower count).
  line += kEraseLine;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace pathgauge
