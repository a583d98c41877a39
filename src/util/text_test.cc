#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pathgauge {
namespace {

TEST(ColumnCount, CountsTerminalColumnsNotBytes) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u2192", 1},               // the arrow: 3 bytes
      {"\u2500\u2500x", 3},        // rule characters
      {"b\u00fccher", 6},          // 2-byte \u00fc
      {"\u4f8b\u4f8b\u4f8b", 6},   // 9 bytes, each ideograph two columns
      {"\uff21b", 3},              // fullwidth A
      {"a\u0301\u0301\u0301", 1},  // the marks sit on the a
      {"\u0915\u0903", 2},         // a spacing mark takes its own column
      {"\U0001F600", 2},           // 4 bytes, an emoji: two columns
      {"\xe2\x96", 2},             // a cut-off sequence: each byte shows as one cell
      {"\x80", 1},                 // a lone continuation byte
      {"\xc0\xaf", 2},             // an overlong form is not a character
      {"\xed\xa0\x80", 3},         // nor is a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(ColumnCount(c.in), c.want);
  }
}

TEST(Pad, WidthIsAMinimumInColumns) {
  struct Case {
    std::string_view in;
    size_t width;
    std::string_view right, left;
  };
  const Case cases[] = {
      {"ab", 3, "ab ", " ab"},
      {"abcd", 3, "abcd", "abcd"},  // never cut
      {"abc", 3, "abc", "abc"},
      {"", 2, "  ", "  "},
      {"\u2192x", 3, "\u2192x ", " \u2192x"},
      {"b\u00fccher", 8, "b\u00fccher  ", "  b\u00fccher"},
      {"\u4f8bx", 4, "\u4f8bx ", " \u4f8bx"},
      {"e\u0301", 2, "e\u0301 ", " e\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string right = "|", left = "|";  // appends, after what the line holds
    AppendPadRight(right, c.in, c.width);
    AppendPadLeft(left, c.in, c.width);
    EXPECT_EQ(std::string_view(right).substr(1), c.right);
    EXPECT_EQ(std::string_view(left).substr(1), c.left);
    EXPECT_EQ(right[0], '|');
    EXPECT_EQ(left[0], '|');
  }
}

TEST(AppendUtf8, EncodesEachLength) {
  struct Case {
    char32_t c;
    std::string_view want;
  };
  const Case cases[] = {{U'A', "A"},
                        {U'\u00fc', "\xc3\xbc"},
                        {U'\u2588', "\xe2\x96\x88"},
                        {U'\U0001F600', "\xf0\x9f\x98\x80"}};
  for (const Case& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.c);
    std::string want = "x";
    want += c.want;
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace pathgauge
