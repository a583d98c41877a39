#include "util/unicode.h"

#include <utf8proc.h>

namespace pathgauge {
namespace {

utf8proc_category_t categoryOf(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

bool IsHiddenOrUnassigned(char32_t cp) {
  switch (categoryOf(cp)) {
    case UTF8PROC_CATEGORY_CF:  // format
    case UTF8PROC_CATEGORY_ZL:  // U+2028
    case UTF8PROC_CATEGORY_ZP:  // U+2029
    case UTF8PROC_CATEGORY_CO:  // private use
    case UTF8PROC_CATEGORY_CN:  // unassigned, noncharacters included
    case UTF8PROC_CATEGORY_CS:  // surrogates; never decoded from valid UTF-8, listed to be whole
      return true;
    default:
      return false;
  }
}

bool IsCombiningMark(char32_t cp) {
  const utf8proc_category_t c = categoryOf(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

int TerminalColumns(char32_t cp) {
  if (cp < 0x80) return 1;  // the program's own text and nearly every name
  if (categoryOf(cp) == UTF8PROC_CATEGORY_MC) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace pathgauge
