#include "util/text.h"

#include "util/quote.h"
#include "util/unicode.h"

namespace pathgauge {

size_t ColumnCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    char32_t cp;
    const size_t len = DecodeUtf8(s, &cp);
    n += len == 0 ? 1 : static_cast<size_t>(TerminalColumns(cp));
    s.remove_prefix(len == 0 ? 1 : len);
  }
  return n;
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  const size_t n = ColumnCount(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  const size_t n = ColumnCount(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace pathgauge
