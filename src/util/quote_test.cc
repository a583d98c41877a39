#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace pathgauge {
namespace {

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"example.com", R"("example.com")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x01\x1b\x1f \x7f~", R"("\x01\x1b\x1f \x7f~")"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},               // C1 controls
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},                          // U+00A0, U+00E9 kept
      {"\xe2\x86\x92\xf0\x9f\x98\x80", "\"\xe2\x86\x92\xf0\x9f\x98\x80\""},  // 3 and 4 bytes
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a genuine U+FFFD is a character
      {"\xff\xfe", R"("\xff\xfe")"},                  // never valid
      {"a\x80z", R"("a\x80z")"},                      // stray continuation byte
      {"\xe2\x86", R"("\xe2\x86")"},                  // cut short: each byte on its own
      {"\xe2\x86x", R"("\xe2\x86x")"},                // broken sequence, then ASCII again
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Whatever could hide text, reorder it or has no agreed look is written as its code point; what
// only looks foreign (CJK, accents, emoji) is kept. The code points are spelled out by hand.
TEST(Quote, EscapesWhatHidesOrReordersText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // bidi embeddings, overrides, isolates and marks
      {"a\u202ab\u202bc\u202cd\u202de\u202ef", R"("a\u202ab\u202bc\u202cd\u202de\u202ef")"},
      {"\u2066x\u2067y\u2068z\u2069", R"("\u2066x\u2067y\u2068z\u2069")"},
      {"l\u200er\u200fa\u061c", R"("l\u200er\u200fa\u061c")"},
      // zero-width characters, the byte order mark, the soft hyphen (another format character)
      {"z\u200bw\u200cj\u200d!\u2060\ufeff", R"("z\u200bw\u200cj\u200d!\u2060\ufeff")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"tag\U000E0041", R"("tag\U000e0041")"},  // a tag character, beyond the first plane
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      // private use, unassigned, noncharacters
      {"p\ue000\U000F0000\U0010FFFD", R"("p\ue000\U000f0000\U0010fffd")"},
      {"u\u0378\U0001FFFE", R"("u\u0378\U0001fffe")"},
      {"n\ufdd0\ufffe\uffff", R"("n\ufdd0\ufffe\uffff")"},
      // a combining mark with nothing shown as itself before it
      {"\u0301a", R"("\u0301a")"},
      {"\x01\u0301", R"("\x01\u0301")"},
      {"\u200b\u0301", R"("\u200b\u0301")"},
      {"a\u0301\u0301\u0301", "\"a\u0301\u0301\u0301\""},  // stacked on a letter: kept
      {"\u0915\u0903", "\"\u0915\u0903\""},                // a spacing mark after its letter
      {"\u20dd", R"("\u20dd")"},                           // an enclosing mark alone
      // kept as they are
      {"\u4f8b\u4f8b", "\"\u4f8b\u4f8b\""},
      {"\uff21\u3000", "\"\uff21\u3000\""},  // fullwidth A, ideographic space
      {"\U0001F600\u2764", "\"\U0001F600\u2764\""},
      {"\u00e9\u0627\u05d0", "\"\u00e9\u0627\u05d0\""},  // right-to-left letters are letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// A budget takes whole characters and whole escapes only, and says how much of the input it took.
TEST(AppendEscaped, StopsBeforeWhatDoesNotFit) {
  struct Case {
    std::string in;
    size_t budget;
    std::string want;
    size_t taken;
  };
  const Case cases[] = {
      {"ab\x1b", 5, R"(ab)", 2},  // "\x1b" needs 4
      {"ab\x1b", 6, R"(ab\x1b)", 3},
      {"ab\x1bz", 6, R"(ab\x1b)", 3},
      {"a\xc2\x9b", 6, "a", 1},  // "\u009b" needs 6
      {"a\xc3\xbc", 2, "a", 1},  // two bytes, one character
      {"a\xc3\xbc", 3, "a\xc3\xbc", 3},
      {"\xf0\x9f\x98\x80", 3, "", 0},
      {"\xff", 3, "", 0},
      {"a\u202e", 6, "a", 1},  // "\u202e" needs 6
      {"a\u202e", 7, R"(a\u202e)", 4},
      {"a\U000F0000", 10, "a", 1},  // "\U000f0000" needs 10
      {"\"", 1, "", 0},
      {"abc", 0, "", 0},
      {"abc", std::string::npos, "abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " in " + std::to_string(c.budget));
    std::string out = "<";
    EXPECT_EQ(AppendEscaped(out, c.in, c.budget), c.taken);
    EXPECT_EQ(out, "<" + c.want);
  }
}

}  // namespace
}  // namespace pathgauge
