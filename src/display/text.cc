/*
 * Measures, pads and encodes UTF-8 text by code point instead of by byte. Counting walks the input
 * one validated sequence at a time, and padding takes its width from that count, so a malformed
 * byte fills one column just as a decoded character does. The string-returning forms wrap the
 * appending ones, which keep what the output already holds.
 */
#include "display/text.h"

namespace pathgauge {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if there is none.
size_t sequenceLength(std::string_view s) {
  // Needs a non-empty view; the loop in CodePointCount ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the read of s[1]: a cut-off E2 96 has size 2 against len 3 and gives 0.
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const size_t len = sequenceLength(s);
    // Stepping one byte past a failure keeps the loop moving, so E2 96 counts as 2.
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  const size_t n = CodePointCount(s);
  out.append(s);
  // Without the test, the unsigned subtraction would wrap to a huge count for text wider than
  // width.
  if (n < width) out.append(width - n, ' ');
}

void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  const size_t n = CodePointCount(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out;
  AppendPadRight(out, s, width);
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  std::string out;
  AppendPadLeft(out, s, width);
  return out;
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
    // U+1F600 splits into 0, 1F, 18 and 0, giving F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace pathgauge
