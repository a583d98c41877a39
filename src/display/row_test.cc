#include "display/row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pathgauge {
namespace {

HistEntry R(double ms) { return {false, ms}; }
// One letter, as R is, so that the tables of cells read as strips.
const HistEntry T{true, 0};  // NOLINT(readability-identifier-naming)

// The responders of a snapshot, from their dotted texts.
std::vector<Ipv4> Ips(const std::vector<std::string>& texts) {
  std::vector<Ipv4> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(Ipv4::Parse(t).value());
  return out;
}

HopSnapshot Snap(int64_t ttl, const std::vector<std::string>& addrs, std::string host, int64_t sent,
                 int64_t recv, double loss) {
  HopSnapshot s;
  s.ttl = ttl;
  s.addrs = Ips(addrs);
  s.host = std::move(host);
  s.sent = sent;
  s.recv = recv;
  s.loss = loss;
  return s;
}

HopSnapshot Times(HopSnapshot s, double last, double avg, double best, double worst, double dev,
                  std::vector<HistEntry> history) {
  s.last = last;
  s.avg = avg;
  s.best = best;
  s.worst = worst;
  s.stddev = dev;
  s.history = std::move(history);
  return s;
}

HopSnapshot Timeout(HopSnapshot s) {
  s.lastTimeout = true;
  return s;
}

// The row as it goes into the frame.
std::string Row(const HopSnapshot& s) {
  std::string out;
  RenderHopRow(s, out);
  return out;
}

HopSnapshot Reached(HopSnapshot s) {
  s.reached = true;
  return s;
}

// Each row's bytes are written out column by column: "  " and the field. "\033[K" ends every row.
TEST(RenderHopRow, GoldenRows) {
  struct Case {
    const char* name;
    HopSnapshot snap;
    std::string_view want;
  };
  const Case cases[] = {
      {"fresh hop", Snap(1, {}, "", 0, 0, 0),
       "  1   "
       "  ???                         "
       "    0.0%"
       "     0"
       "     0"
       "        -"
       "        -"
       "        -"
       "        -"
       "       -"
       "                           "
       "\033[K\n"},
      {"sent, no outcome yet", Snap(2, {}, "", 3, 0, 100),
       "  2   "
       "  ???                         "
       "  \033[31m100.0%\033[0m"
       "     3"
       "     0"
       "        -"
       "        -"
       "        -"
       "        -"
       "       -"
       "                           "
       "\033[K\n"},
      {"only timeouts", Timeout(Times(Snap(3, {}, "", 3, 0, 100), 0, 0, 0, 0, 0, {T, T, T})),
       "  3   "
       "  ???                         "
       "  \033[31m100.0%\033[0m"
       "     3"
       "     0"
       "  timeout"
       "        -"
       "        -"
       "        -"
       "       -"
       "                        "
       "\033[31m\xe2\x96\x88\033[0m\033[31m\xe2\x96\x88\033[0m\033[36m\xe2\x96\x88\033[0m"
       "\033[K\n"},
      {"single reply, path ended",
       Reached(
           Times(Snap(1, {"198.18.0.1"}, "", 1, 1, 0), 12.34, 12.34, 12.34, 12.34, 0, {R(12.34)})),
       "  1   "
       "  198.18.0.1                  "
       "  \033[32m  0.0%\033[0m"
       "     1"
       "     1"
       "     12.3"
       "     12.3"
       "     12.3"
       "     12.3"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[32m \xe2\x9c\x93\033[0m"
       "\033[K\n"},
      {"best = worst: all at level 0",
       Times(Snap(4, {"198.18.0.4"}, "gw4.example", 3, 3, 0), 7, 7, 7, 7, 0, {R(7), R(7), R(7)}),
       "  4   "
       "  gw4.example                 "
       "  \033[32m  0.0%\033[0m"
       "     3"
       "     3"
       "      7.0"
       "      7.0"
       "      7.0"
       "      7.0"
       "       -"
       "                        "
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"span below 1 ms: 10.5 at level 4",
       Times(Snap(5, {"198.18.0.5"}, "", 4, 4, 0), 10.4, 10.2875, 10, 10.5, 0.19,
             {R(10), R(10.5), R(10.25), R(10.4)}),
       "  5   "
       "  198.18.0.5                  "
       "  \033[32m  0.0%\033[0m"
       "     4"
       "     4"
       "     10.4"
       "     10.3"
       "     10.0"
       "     10.5"
       "     0.2"
       "                       "
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x85\033[0m\033[32m\xe2\x96\x83\033[0m"
       "\033[36m\xe2\x96\x84\033[0m"
       "\033[K\n"},
      {"20 entries: every level, spikes, a timeout",
       Times(Snap(6, {"198.18.0.6"}, "", 20, 19, 5), 2, 3, 1, 9, 2,
             {R(1), R(2), R(3), R(4), R(5), R(6), R(7), R(8), R(9), T,
              R(1), R(1), R(1), R(1), R(1), R(1), R(1), R(1), R(1), R(2)}),
       "  6   "
       "  198.18.0.6                  "
       "  \033[32m  5.0%\033[0m"
       "    20"
       "    19"
       "      2.0"
       "      3.0"
       "      1.0"
       "      9.0"
       "     2.0"
       "       "
       // 1, 2 and 3 ms are green (3 is not above 3 x best); 4 to 9 ms are yellow
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x82\033[0m\033[32m\xe2\x96\x83\033[0m"
       "\033[33m\xe2\x96\x84\033[0m\033[33m\xe2\x96\x85\033[0m\033[33m\xe2\x96\x86\033[0m"
       "\033[33m\xe2\x96\x87\033[0m\033[33m\xe2\x96\x88\033[0m\033[33m\xe2\x96\x88\033[0m"
       "\033[31m\xe2\x96\x88\033[0m"
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m"
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m"
       "\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m\033[32m\xe2\x96\x81\033[0m"
       "\033[36m\xe2\x96\x82\033[0m"
       "\033[K\n"},
      {"name of 28 bytes, shown whole",
       Times(Snap(7, {"198.18.0.7"}, "core1.ams.example-carrier.nl", 1, 1, 0), 1.5, 1.5, 1.5, 1.5,
             0, {R(1.5)}),
       "  7   "
       "  core1.ams.example-carrier.nl"
       "  \033[32m  0.0%\033[0m"
       "     1"
       "     1"
       "      1.5"
       "      1.5"
       "      1.5"
       "      1.5"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"name of 29 bytes, cut",
       Times(Snap(8, {"198.18.0.8"}, "core1.fra.example-transit.net", 1, 1, 0), 1.5, 1.5, 1.5, 1.5,
             0, {R(1.5)}),
       "  8   "
       "  core1.fra.example-transit..."
       "  \033[32m  0.0%\033[0m"
       "     1"
       "     1"
       "      1.5"
       "      1.5"
       "      1.5"
       "      1.5"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"name in the place of the first of three addresses",
       Times(Snap(9, {"198.18.0.1", "198.18.0.2", "198.18.0.3"}, "gw", 1, 1, 0), 1.5, 1.5, 1.5, 1.5,
             0, {R(1.5)}),
       "  9   "
       "  gw, 198.18.0.2, 198.18.0.3  "
       "  \033[32m  0.0%\033[0m"
       "     1"
       "     1"
       "      1.5"
       "      1.5"
       "      1.5"
       "      1.5"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"counts of 10000 and more push the line",
       Reached(Times(Snap(10, {"198.18.0.10"}, "", 12345, 10000, 2345.0 / 12345 * 100), 3, 3, 1, 5,
                     1, {R(3)})),
       "  10  "
       "  198.18.0.10                 "
       "  \033[33m 19.0%\033[0m"
       "  12345"
       "  10000"
       "      3.0"
       "      3.0"
       "      1.0"
       "      5.0"
       "     1.0"
       "                          "
       "\033[36m\xe2\x96\x85\033[0m"
       "\033[32m \xe2\x9c\x93\033[0m"
       "\033[K\n"},
      {"newest cell cyan though a spike",
       Times(Snap(11, {"198.18.0.11"}, "", 2, 2, 0), 20, 11, 2, 20, 9, {R(2), R(20)}),
       "  11  "
       "  198.18.0.11                 "
       "  \033[32m  0.0%\033[0m"
       "     2"
       "     2"
       "     20.0"
       "     11.0"
       "      2.0"
       "     20.0"
       "     9.0"
       "                         "
       "\033[32m\xe2\x96\x81\033[0m\033[36m\xe2\x96\x88\033[0m"
       "\033[K\n"},
      {"loss of 10 is yellow",
       Times(Snap(12, {"198.18.0.12"}, "", 10, 9, 10), 4, 4, 4, 4, 0, {R(4)}),
       "  12  "
       "  198.18.0.12                 "
       "  \033[33m 10.0%\033[0m"
       "    10"
       "     9"
       "      4.0"
       "      4.0"
       "      4.0"
       "      4.0"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"loss just below 10 is green though it reads 10.0",
       Times(Snap(13, {"198.18.0.13"}, "", 1001, 901, 100.0 / 1001 * 100), 4, 4, 4, 4, 0, {R(4)}),
       "  13  "
       "  198.18.0.13                 "
       "  \033[32m 10.0%\033[0m"
       "  1001"
       "   901"
       "      4.0"
       "      4.0"
       "      4.0"
       "      4.0"
       "       -"
       "                          "
       "\033[36m\xe2\x96\x81\033[0m"
       "\033[K\n"},
      {"loss of 50 is red; a timeout after a reply",
       Timeout(Times(Snap(14, {"198.18.0.14"}, "", 2, 1, 50), 5, 5, 5, 5, 0, {R(5), T})),
       "  14  "
       "  198.18.0.14                 "
       "  \033[31m 50.0%\033[0m"
       "     2"
       "     1"
       "  timeout"
       "      5.0"
       "      5.0"
       "      5.0"
       "       -"
       "                         "
       "\033[32m\xe2\x96\x81\033[0m\033[36m\xe2\x96\x88\033[0m"
       "\033[K\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Row(c.snap);
    EXPECT_EQ(got, c.want);
  }
}

// The Host column is 28 terminal columns wide however many bytes and code points its characters
// take: the columns after it stay where the heading puts them. Names that a terminal would bend
// or reorder are shown escaped, and the escape is what is counted.
TEST(RenderHopRow, HostPadsByTerminalColumns) {
  const std::string a13 = [] {
    std::string s = "a";
    for (int i = 0; i < 13; ++i) s += "\u0301";
    return s;
  }();
  struct Case {
    std::string host;
    std::string shown;
    size_t pad;  // blanks that fill the 28 columns: 28 less the columns shown, counted by hand
  };
  const Case cases[] = {
      {"b\u00fccher.example", "b\u00fccher.example", 14},                // 14 columns in 15 bytes
      {"\u30eb\u30fc\u30bf.example", "\u30eb\u30fc\u30bf.example", 14},  // 3 wide + 8
      {"\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b",         // 27 bytes, 18 columns
       "\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b", 10},
      {a13, a13, 27},                                              // 27 bytes, one column
      {"\uff21\uff22-\U0001F600", "\uff21\uff22-\U0001F600", 21},  // fullwidth, an emoji
      {"\u0915\u0903x", "\u0915\u0903x", 25},                      // a spacing mark: its own column
      {"\u0301lone", R"(\u0301lone)", 18},                         // nothing to combine with
      {"r\u202eoot", R"(r\u202eoot)", 18},                         // right-to-left override
      {"\u2066a\u2069b", R"(\u2066a\u2069b)", 14},                 // an isolate
      {"z\u200bw\u200dj\u2060\ufeff", R"(z\u200bw\u200dj\u2060\ufeff)", 1},
      {"p\ue000", R"(p\ue000)", 21},    // private use
      {"n\ufdd0", R"(n\ufdd0)", 21},    // a noncharacter
      {"u\u0378", R"(u\u0378)", 21},    // unassigned
      {"l\u2028p", R"(l\u2028p)", 20},  // line separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.host));
    const std::string row = Row(Snap(1, {"198.18.0.1"}, c.host, 1, 1, 0));
    const std::string want = "  1     " + c.shown + std::string(c.pad, ' ') + "  \033[32m";
    EXPECT_EQ(row.substr(0, want.size()), want);
  }
}

TEST(FormatHost, NamesAddressesAndCuts) {
  struct Case {
    std::vector<std::string> addrs;
    std::string host;
    size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "", 28, "???"},
      {{}, "stale.example", 28, "???"},  // a name without an address is not shown
      {{"198.18.0.1"}, "", 28, "198.18.0.1"},
      {{"198.18.0.1", "198.18.0.10", "198.18.0.9"}, "", 28, "198.18.0.1, 198.18.0.10, ..."},
      {{"198.18.0.1", "198.18.0.10", "198.18.0.9"}, "", 40, "198.18.0.1, 198.18.0.10, 198.18.0.9"},
      {{"198.18.0.1", "198.18.0.2"}, "b\u00fccher.example", 28, "b\u00fccher.example, 198.18.0.2"},
      {{"198.18.0.1"}, "abcdef", 5, "ab..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    HopSnapshot s;
    s.addrs = Ips(c.addrs);
    s.host = c.host;
    EXPECT_EQ(FormatHost(s, c.limit), c.want);
  }
}

// A name is whatever the resolver handed over. It reaches the screen escaped, as a quoted literal
// writes it, and the cut to 25 bytes and "..." counts the bytes shown and keeps whole characters
// and whole escapes.
TEST(FormatHost, HostileNamesShownEscaped) {
  const std::string a21 = "abcdefghijklmnopqrstu", a22 = a21 + "v", a24 = a22 + "wx";
  struct Case {
    std::string host;
    std::vector<std::string> addrs;
    std::string want;
  };
  const Case cases[] = {
      {"a\x1b[2Jb", {"198.18.0.1"}, R"(a\x1b[2Jb)"},
      {"evil\x1b]0;owned\a\x1b[2Jname", {"198.18.0.1"}, R"(evil\x1b]0;owned\a\x1b[2J...)"},
      {"csi\xc2\x9bKx", {"198.18.0.1"}, R"(csi\u009bKx)"},  // C1 CSI, two bytes
      {"del\x7f", {"198.18.0.1"}, R"(del\x7f)"},
      {std::string("nul\0", 4), {"198.18.0.1"}, R"(nul\x00)"},
      {"lone\x80-cont", {"198.18.0.1"}, R"(lone\x80-cont)"},
      {"short\xe2\x86", {"198.18.0.1"}, R"(short\xe2\x86)"},  // a sequence cut off at the end
      {"short\xe2\x86x", {"198.18.0.1"}, R"(short\xe2\x86x)"},
      {"over\xc0\xaflong", {"198.18.0.1"}, R"(over\xc0\xaflong)"},  // overlong '/'
      {"q\"b\\s", {"198.18.0.1"}, R"(q\"b\\s)"},  // so an escape is never ambiguous
      {"b\u00fccher.\u30eb\u30fc\u30bf", {"198.18.0.1"}, "b\u00fccher.\u30eb\u30fc\u30bf"},
      {"a\tb", {"198.18.0.1", "198.18.0.2"}, R"(a\tb, 198.18.0.2)"},
      // The cut never splits an escape: 22 + 4 bytes do not fit in 25, 21 + 4 do.
      {a22 + "\x1bxyz", {"198.18.0.1"}, a22 + "..."},
      {a21 + "\x1bxyz", {"198.18.0.1"}, a21 + R"(\x1bxyz)"},  // 28 bytes shown: whole
      {a21 + "\x1bxyzw", {"198.18.0.1"}, a21 + R"(\x1b...)"},
      {a21 + "\xc2\x9bxyz", {"198.18.0.1"}, a21 + "..."},  // "\u009b" is 6 bytes
      // 28 bytes raw, but 31 shown: the limit counts what is shown.
      {a24 + "\xffxyz", {"198.18.0.1"}, a24 + "..."},
      // Nor a character: byte 25 is the first of the next one.
      {a24 + "\u00fcxyz", {"198.18.0.1"}, a24 + "..."},
      {a21 + "\U0001F600xyzw", {"198.18.0.1"}, a21 + "\U0001F600..."},  // ends at byte 25
      {a22 + "\U0001F600xyz", {"198.18.0.1"}, a22 + "..."},
      {"\u30eb\u30fc\u30bf\u30eb\u30fc\u30bf\u30eb\u30fc\u30bfab",
       {"198.18.0.1"},
       "\u30eb\u30fc\u30bf\u30eb\u30fc\u30bf\u30eb\u30fc..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.host));
    HopSnapshot s;
    s.addrs = Ips(c.addrs);
    s.host = c.host;
    EXPECT_EQ(FormatHost(s, kHostLimitBytes), c.want);
  }
}

TEST(Placeholders, ZeroMeansNoValue) {
  struct Case {
    double v;
    std::string_view ms, dev;
  };
  const Case cases[] = {{0, "      -", "     -"},
                        {0.04, "    0.0", "   0.0"},  // a tiny value is a value
                        // rounded from the exact binary value, ties to even
                        {0.15, "    0.1", "   0.1"},
                        {0.25, "    0.2", "   0.2"},
                        {2.45, "    2.5", "   2.5"},
                        {99999.95, "99999.9", "99999.9"},
                        {1234.56, " 1234.6", "1234.6"},
                        {123456.7, "123456.7", "123456.7"}};  // pushes, never cut
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FormatMs(c.v), c.ms);
    EXPECT_EQ(FormatDev(c.v), c.dev);
  }
}

// The quick conversion must print what printf prints, ties and near-ties included.
TEST(Placeholders, SameDigitsAsPrintf) {
  std::vector<double> values;
  for (int k = 1; k <= 200000; ++k) values.push_back(k / 1000.0);  // every thousandth to 200
  for (int k = 1; k <= 20000; ++k) values.push_back(k * 0.05);     // ties and their neighbours
  for (double v : {0.05, 0.15, 0.35, 1e8 - 0.05, 1e8 - 0.04, 1e8, 99999999.95, 12345678.25, 1e-300,
                   4.9e-324, 0.04999999999999999, 0.05000000000000001}) {
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e300));
  }
  uint64_t x = 88172645463325252u;  // xorshift: doubles spread over many magnitudes
  for (int i = 0; i < 100000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(static_cast<double>(x % 2000000000) / static_cast<double>(1 + x % 10000));
  }
  int wrong = 0;
  for (double v : values) {
    if (v == 0) continue;  // the placeholder
    char want[512];
    std::snprintf(want, sizeof want, "%7.1f", v);
    if (FormatMs(v) != want && ++wrong <= 5)
      ADD_FAILURE() << "%7.1f of " << v << ": " << FormatMs(v);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Placeholders, HugeValueWrittenWhole) {
  const std::string got = FormatMs(1e300);
  EXPECT_EQ(got.size(), 303u);
  EXPECT_EQ(got.substr(0, 30), "100000000000000005250476025520");
  EXPECT_EQ(got.substr(293), "00540160.0");
}

TEST(RenderHistory, StaysWithinTheTopLevel) {
  // A reply far above `worst` (figures of a racing snapshot) still gets the full block.
  EXPECT_EQ(RenderHistory({R(1), R(1e300)}, 1, 2),
            "                       "
            "\033[32m\xe2\x96\x81\033[0m\033[36m\xe2\x96\x88\033[0m");
}

}  // namespace
}  // namespace pathgauge
