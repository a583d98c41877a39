#include "display/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "display/row.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"
#include "tracer/tracer.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/unicode.h"

namespace pathgauge {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Bytes of the fixed lines, spelled out.
constexpr std::string_view kHeading =
    "  \033[1mHop   Host                           Loss%   Snt   Rcv     Last      Avg     Best"
    "     Wrst    StdD  History (25s window)     \033[0m\n";
const std::string kRule = [] {
  std::string r = "  ";
  for (int i = 0; i < 129; ++i) r += "\xe2\x94\x80";
  return r + "\n";
}();

// A tracer for the frame to draw, never started: kept off the system, on `clock`, its target
// resolved (to 198.18.0.1 where it is a name) and its hops' names looked up by the lasting fake
// resolver.
std::unique_ptr<Tracer> MakeTracer(const std::string& target, int64_t maxHops,
                                   const FakeClock& clock) {
  if (!Ipv4::ParseIp(target)) {
    LastingResolver().SetHost(target, std::vector<std::string>{"198.18.0.1"});
  }
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &LastingResolver();
  deps.clock = &clock;
  Result<std::unique_ptr<Tracer>> made = NewTracer(target, maxHops, seconds(1), seconds(3), deps);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
  return made.ok() ? std::move(made).value() : nullptr;
}

// Line 1 and the empty line 2 of a frame: what follows the cursor's move home, to the blank line.
std::string Title(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("\033[H"));
  return frame.substr(3, frame.find("\n\n") + 2 - 3);
}

TEST(FormatElapsed, WholeUnitsTruncated) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {Duration(0), "00:00"},
      {milliseconds(900), "00:00"},
      {minutes(59) + milliseconds(59900), "59:59"},
      {hours(1), "1:00:00"},
      {hours(1) - Duration(1), "59:59"},
      {hours(2) + minutes(3) + seconds(4), "2:03:04"},
      {hours(100), "100:00:00"},
      {Duration(-5), "00:00"},
  };
  FakeClock clock;
  const SteadyTime start = clock.Now();
  std::unique_ptr<Tracer> tracer = MakeTracer("198.18.0.1", 1, clock);
  ASSERT_NE(tracer, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    clock.Set(start + c.d);
    const std::string title = Title(RenderFrame(*tracer));
    // The clock follows the label's 44 columns and two blanks; the hint follows it.
    const size_t at = title.find("198.18.0.1") + 44 + 2;
    EXPECT_EQ(title.substr(at, title.find("  \033[2m[q] quit") - at), c.want) << title;
  }
}

TEST(FormatTitle, LabelPaddedByColumns) {
  struct Case {
    std::string target;
    std::string_view want;
  };
  const Case cases[] = {
      {"198.18.0.1",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  198.18.0.1                                  "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      {"router.example",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  router.example (198.18.0.1)                 "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // another spelling of the same address is not the dotted quad
      {"::ffff:198.18.0.1",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  ::ffff:198.18.0.1 (198.18.0.1)              "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      {"198.018.0.1",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  198.018.0.1 (198.18.0.1)                    "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // 28 bytes but 27 characters: 17 spaces, not 16
      {"b\u00fccher.example",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  b\u00fccher.example (198.18.0.1)                 "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // a name that resolved can carry control bytes; the title shows them escaped
      {"evil\x1b]0;owned\a\x1b[2J",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  evil\\x1b]0;owned\\a\\x1b[2J (198.18.0.1)      "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // 9 ideographs, 27 bytes: 18 columns, so 13 spaces after the 31-column label
      {"\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  "
       "\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b"
       " (198.18.0.1)               01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // an override and a mark with nothing before it are escaped, and the escapes counted
      {"\u0301r\u202eoot",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  \\u0301r\\u202eoot (198.18.0.1)               "
       "  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
      // longer than 44: written whole, the clock moves right
      {"very-long-host-name.in-a-deep.example.net",
       "\033[1mPathGauge\033[0m  \xe2\x86\x92  very-long-host-name.in-a-deep.example.net "
       "(198.18.0.1)  01:05  \033[2m[q] quit\033[0m\033[K\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeClock clock;
    std::unique_ptr<Tracer> tracer = MakeTracer(c.target, 1, clock);
    ASSERT_NE(tracer, nullptr);
    clock.Advance(seconds(65));
    EXPECT_EQ(Title(RenderFrame(*tracer)), c.want);
  }
}

// The live title's clock is the time since the tracer was built, on the tracer's clock.
TEST(Render, TitleClockCountsUpFromTheStart) {
  FakeClock clock;
  std::unique_ptr<Tracer> tracer = MakeTracer("198.18.0.1", 1, clock);
  ASSERT_NE(tracer, nullptr);
  struct Step {
    Duration advance;
    std::string_view clock;
  };
  const Step steps[] = {
      {Duration::zero(), "00:00"},
      {seconds(65), "01:05"},
      {minutes(59) + seconds(10), "1:00:15"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.clock));
    clock.Advance(st.advance);
    const std::string frame = RenderFrame(*tracer);
    const std::string want = "  " + std::string(st.clock) + "  \033[2m[q] quit";
    EXPECT_NE(frame.find(want), std::string::npos) << frame.substr(0, frame.find('\n'));
  }
}

TEST(FormatFrame, NoRows) {
  const std::string want =
      "\033[H"
      "\033[1mPathGauge\033[0m  \xe2\x86\x92  198.18.0.1                                  "
      "  00:00  \033[2m[q] quit\033[0m\033[K\n\n" +
      std::string(kHeading) + kRule + "\033[K\n\033[J";
  for (int64_t hops : {0, -1}) {
    SCOPED_TRACE(hops);
    FakeClock clock;
    std::unique_ptr<Tracer> tracer = MakeTracer("198.18.0.1", hops, clock);
    ASSERT_NE(tracer, nullptr);
    EXPECT_EQ(RenderFrame(*tracer), want);
  }
}

TEST(FormatFrame, OneRowPerHopInUse) {
  FakeClock clock;
  std::unique_ptr<Tracer> tracer = MakeTracer("198.18.0.1", 2, clock);
  ASSERT_NE(tracer, nullptr);
  clock.Advance(seconds(3));
  const std::string want =
      "\033[H"
      "\033[1mPathGauge\033[0m  \xe2\x86\x92  198.18.0.1                                  "
      "  00:03  \033[2m[q] quit\033[0m\033[K\n\n" +
      std::string(kHeading) + kRule +
      "  1     ???                             0.0%     0     0        -        -        -"
      "        -       -                           \033[K\n"
      "  2     ???                             0.0%     0     0        -        -        -"
      "        -       -                           \033[K\n"
      "\033[K\n\033[J";
  EXPECT_EQ(RenderFrame(*tracer), want);
}

// The terminal cells of a line: escape sequences removed, one element per column. A wide character
// takes its cell and a U+0000 filler after it; a mark that combines takes none.
std::u32string Visible(std::string_view line) {
  std::u32string out;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == 0x1b) {  // CSI: up to and including the final letter
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      ++i;
      continue;
    }
    if (b == '\n') break;
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (line[i + k] & 0x3F);
    const int columns = TerminalColumns(c);
    if (columns > 0) out.push_back(c);
    if (columns > 1) out.push_back(U'\0');
    i += len;
  }
  return out;
}

std::u32string U32(std::string_view utf8) { return Visible(utf8); }

// Fails unless `out` is something a terminal only shows, in the order it is written: well-formed
// UTF-8, no control character but the newline, no escape sequence but those the screen is made
// of, no format, private-use or unassigned character, and no combining mark after a blank.
void ExpectTerminalSafe(std::string_view out) {
  static constexpr std::string_view kOwn[] = {"\033[H",   "\033[J",  "\033[K",   "\033[0m",
                                              "\033[1m",  "\033[2m", "\033[31m", "\033[32m",
                                              "\033[33m", "\033[36m"};
  for (size_t i = 0; i < out.size();) {
    const std::string_view rest = out.substr(i);
    const auto own = std::find_if(std::begin(kOwn), std::end(kOwn),
                                  [&](std::string_view seq) { return rest.starts_with(seq); });
    if (own != std::end(kOwn)) {
      i += own->size();
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUtf8(rest, &cp);
    const bool control = cp < 0x20 ? cp != '\n' : cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    // A name's text starts after a blank: a mark there would combine with the screen's own.
    const bool loneMark = IsCombiningMark(cp) && (i == 0 || out[i - 1] == ' ');
    if (len == 0 || control || IsHiddenOrUnassigned(cp) || loneMark) {
      ADD_FAILURE() << "the terminal would act on byte " << i << ": "
                    << Quote(rest.substr(0, std::min<size_t>(rest.size(), 16)));
      return;
    }
    i += len;
  }
}

// Names and targets with bytes a terminal acts on, or cannot show, through the whole frame: what
// reaches the screen is plain text, and every width counts what is shown.
TEST(FormatFrame, HostileTextIsShownNotObeyed) {
  const std::string a22 = "abcdefghijklmnopqrstuv";
  const std::string names[] = {
      "evil\x1b]0;owned\a\x1b[2Jname",    // sets the title, clears the screen
      std::string("csi\xc2\x9b") + "2J",  // the same through a C1 CSI
      "del\x7f\x08\x08",
      "\x80lone",
      "short\xe2\x96",
      "\xc0\xafover",
      "\x1b[999;999H\x1b[?1049h\x1b[6n",  // cursor, alternate screen, a report request
      a22 + "\x1b[2J",                    // the cut falls in an escape
      a22 + "w\xe2\x86\x92\xe2\x86\x92",  // and in a character
      "b\u00fccher-\u30eb\u30fc\u30bf",   // valid and shown as it is
      "\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b",  // 18 columns in 27 bytes
      "a\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301",
      "\u0301\u0301lone",                                    // marks with nothing before them
      "\u202eevil\u202c-\u2066x\u2069\u200e\u200f\u061c",    // bidi controls
      "zw\u200b\u200c\u200d\u2060\ufeff\u00ad\u2028\u2029",  // zero-width and separators
      "pua\ue000\U000F0000-\u0378\ufdd0\U0010FFFF",          // private, unassigned, nonchars
      "\U0001F600\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8bz",  // the cut, 2 columns each
  };
  for (size_t k = 0; k < std::size(names); ++k) {
    const std::string& name = names[k];
    SCOPED_TRACE(testing::PrintToString(name));
    FakeClock clock;
    std::unique_ptr<Tracer> tracer = MakeTracer(name, 2, clock);
    ASSERT_NE(tracer, nullptr);
    clock.Advance(seconds(3));
    // Each hop answers once, in 1 ms, from an address whose reverse name is `name`.
    for (const std::shared_ptr<Hop>& hop : tracer->hops()) {
      const Ipv4 addr{{198, 18, static_cast<uint8_t>(100 + k), static_cast<uint8_t>(hop->ttl())}};
      LastingResolver().SetAddr(addr.ToString(), std::vector<std::string>{name});
      hop->RecordSent();
      hop->RecordReply(addr, milliseconds(1), false);
    }
    ASSERT_TRUE(Eventually([&] {
      return !tracer->hops()[0]->Snapshot().host.empty() &&
             !tracer->hops()[1]->Snapshot().host.empty();
    }));
    const std::string got = RenderFrame(*tracer);
    ExpectTerminalSafe(got);
    std::vector<std::string_view> lines;
    for (size_t from = 0, nl; (nl = got.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(std::string_view(got).substr(from, nl - from + 1));
    }
    ASSERT_EQ(lines.size(), 7u);  // title, empty, heading, rule, two rows, closing
    // The title's clock sits after the label's 44 columns wherever the label fits in them.
    const std::u32string title = Visible(lines[0]);
    const size_t label = ColumnCount(Escape(name) + " (198.18.0.1)");
    if (label <= 44) {
      EXPECT_EQ(title.substr(60, 5), U"00:03") << "label of " << label << " columns";
    }
    for (size_t row : {4, 5}) {
      const std::u32string cells = Visible(lines[row]);
      EXPECT_EQ(cells.size(), 127u) << "row " << row;
      // The Host column fills screen columns 9 to 36, so the loss sits in 39 to 44.
      ASSERT_GE(cells.size(), 44u);
      EXPECT_EQ(cells.substr(38, 6), U"  0.0%") << "row " << row;
    }
  }
}

// Each column's text must sit in the screen columns of the table: first..last, counted from 1,
// with only spaces elsewhere in that span and blanks on both sides.
TEST(Columns, HeadingAndRowShareTheScreenColumns) {
  HopSnapshot s;
  s.ttl = 7;
  s.addrs = {Ipv4{{198, 18, 0, 7}}};
  s.sent = 4;
  s.recv = 3;
  s.loss = 25;
  s.last = 1.5;
  s.avg = 2;
  s.best = 1;
  s.worst = 3;
  s.stddev = 0.8;
  s.reached = true;
  s.history = {{false, 1}, {true, 0}, {false, 3}};
  std::string row;
  RenderHopRow(s, row);

  struct Col {
    int first, last;
    std::string_view heading, cell;
  };
  const Col cols[] = {
      {3, 6, "Hop", "7"},
      {9, 36, "Host", "198.18.0.7"},
      {39, 44, "Loss%", "25.0%"},
      {47, 50, "Snt", "4"},
      {53, 56, "Rcv", "3"},
      {59, 65, "Last", "1.5"},
      {68, 74, "Avg", "2.0"},
      {77, 83, "Best", "1.0"},
      {86, 92, "Wrst", "3.0"},
      {95, 100, "StdD", "0.8"},
      {103, 127, "History (25s window)", "\u2581\u2588\u2588"},
      {129, 129, "", "\u2713"},  // after a space in column 128
  };
  FakeClock clock;
  std::unique_ptr<Tracer> tracer = MakeTracer("198.18.0.1", 1, clock);
  ASSERT_NE(tracer, nullptr);
  const std::string frame = RenderFrame(*tracer);
  const size_t headingAt = frame.find("\n\n") + 2;
  const size_t ruleAt = frame.find('\n', headingAt) + 1;
  const std::u32string heading = Visible(std::string_view(frame).substr(headingAt));
  const std::u32string cells = Visible(row);
  EXPECT_EQ(heading.size(), 127u);
  EXPECT_EQ(cells.size(), 129u);
  for (const Col& c : cols) {
    SCOPED_TRACE(c.first);
    for (const auto& [line, text] : {std::pair{heading, c.heading}, std::pair{cells, c.cell}}) {
      if (text.empty()) continue;
      const size_t from = c.first - 1, n = c.last - c.first + 1;
      ASSERT_GE(line.size(), from + n);
      std::u32string span = line.substr(from, n);
      const std::u32string want = U32(text);
      ASSERT_LE(want.size(), n);
      // left-aligned text starts at `first`, right-aligned text ends at `last`
      const std::u32string fill(n - want.size(), U' ');
      EXPECT_TRUE(span == want + fill || span == fill + want) << "column text not in its span";
      EXPECT_EQ(line[from - 1], U' ');
      if (from + n < line.size()) {
        EXPECT_EQ(line[from + n], U' ');
      }
    }
  }
  EXPECT_EQ(Visible(std::string_view(frame).substr(ruleAt)).size(), 131u);
}

}  // namespace
}  // namespace pathgauge
