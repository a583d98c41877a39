#include "display/text.h"

#include <gtest/gtest.h>

namespace pathgauge {
namespace {

TEST(CodePointCount, CountsCharactersNotBytes) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u2192", 1},         // the arrow: 3 bytes
      {"\u2500\u2500x", 3},  // rule characters
      {"b\u00fccher", 6},    // 2-byte ü
      {"\U0001F600", 1},     // 4 bytes
      {"\xe2\x96", 2},       // a cut-off sequence: each byte shows as one cell
      {"\x80", 1},           // a lone continuation byte
      {"\xc0\xaf", 2},       // an overlong form is not a character
      {"\xed\xa0\x80", 3},   // nor is a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(CodePointCount(c.in), c.want);
  }
}

TEST(Pad, WidthIsAMinimumInCharacters) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(PadRight(c.in, c.width), c.right);
    EXPECT_EQ(PadLeft(c.in, c.width), c.left);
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
