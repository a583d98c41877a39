#include "platform/windows/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pathgauge {
namespace {

TEST(WideText, BothWaysAndWhatDoesNotConvert) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  };
  for (const Case& c : {
           Case{"empty", "", L""},
           Case{"ASCII", "target.pathgauge.test", L"target.pathgauge.test"},
           Case{"two scripts", "ziel-\xc3\xbc-\xce\xb4", L"ziel-\u00fc-\u03b4"},
           Case{"beyond the BMP, a surrogate pair", "\xf0\x9f\x8c\x8d", L"\U0001F30D"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideFromUtf8(c.utf8), c.wide);
    EXPECT_EQ(Utf8FromWide(c.wide), c.utf8);
  }
  EXPECT_EQ(WideFromUtf8("r\xfc"), L"r\uFFFD") << "a cp1252 byte is no UTF-8";
  EXPECT_EQ(Utf8FromWide(std::wstring(1, wchar_t{0xD800})), "") << "an unpaired surrogate";
}

}  // namespace
}  // namespace pathgauge
