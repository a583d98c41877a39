#include "util/unicode.h"

#include <gtest/gtest.h>

namespace pathgauge {
namespace {

// Widths as a terminal shows them, checked against the East Asian Width and emoji data by hand.
TEST(TerminalColumns, WideNarrowAndZero) {
  struct Case {
    char32_t cp;
    int want;
  };
  const Case cases[] = {
      {U'a', 1},
      {U'\u00e9', 1},
      {U'\u4f8b', 2},      // CJK ideograph: wide
      {U'\u30eb', 2},      // katakana: wide
      {U'\uff21', 2},      // fullwidth A
      {U'\u3000', 2},      // ideographic space: fullwidth
      {U'\uac00', 2},      // Hangul syllable
      {U'\U0001F600', 2},  // emoji with emoji presentation
      {U'\u2764', 1},      // text presentation by default
      {U'\u0301', 0},      // nonspacing mark
      {U'\u20dd', 0},      // enclosing mark
      {U'\u0903', 1},      // spacing mark: a cell of its own
      // the program's own characters stay one column
      {U'\u2192', 1},
      {U'\u2500', 1},
      {U'\u2581', 1},
      {U'\u2588', 1},
      {U'\u2713', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(TerminalColumns(c.cp), c.want);
  }
}

TEST(CharacterClasses, HiddenAndCombining) {
  for (char32_t cp : {U'\u202e', U'\u2066', U'\u200b', U'\u200d', U'\ufeff', U'\u2028', U'\u2029',
                      U'\u061c', U'\ue000', U'\U0010FFFD', U'\u0378', U'\ufdd0', U'\U0001FFFF'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(IsHiddenOrUnassigned(cp));
    EXPECT_FALSE(IsCombiningMark(cp));
  }
  for (char32_t cp : {U'a', U'\u4f8b', U'\u00a0', U'\u3000', U'\U0001F600', U'\u05d0', U'\u0301'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_FALSE(IsHiddenOrUnassigned(cp));
  }
  for (char32_t cp : {U'\u0301', U'\u0903', U'\u20dd', U'\ufe0f'}) EXPECT_TRUE(IsCombiningMark(cp));
  EXPECT_FALSE(IsCombiningMark(U'e'));
}

}  // namespace
}  // namespace pathgauge
