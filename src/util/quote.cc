#include "util/quote.h"

#include <cstdint>

namespace pathgauge {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\xNN" in `buf`.
std::string_view hexByte(uint8_t v, char (&buf)[6]) {
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHex[v >> 4];
  buf[3] = kHex[v & 0xF];
  return {buf, 4};
}

// The escape of one character, or empty when it stands for itself. `buf` holds the longest.
std::string_view escapeOf(char32_t cp, char (&buf)[6]) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) return hexByte(static_cast<uint8_t>(cp), buf);
  if (cp >= 0x80 && cp <= 0x9F) {  // C1 controls: two bytes, one code point
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = '0';
    buf[3] = '0';
    buf[4] = kHex[cp >> 4];
    buf[5] = kHex[cp & 0xF];
    return {buf, 6};
  }
  return {};
}

}  // namespace

size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const char32_t v = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t v =
        (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

size_t AppendEscaped(std::string& out, std::string_view s, size_t budget) {
  size_t i = 0;
  char buf[6];
  while (i < s.size()) {
    // Printable ASCII stands for itself: take a whole run of it at once.
    const size_t end = s.size() - i <= budget ? s.size() : i + budget;
    size_t j = i;
    while (j < end && s[j] >= 0x20 && s[j] < 0x7F && s[j] != '"' && s[j] != '\\') ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      budget -= j - i;
      i = j;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    std::string_view shown;
    if (n == 0) {  // a byte that starts no valid sequence stands for itself
      n = 1;
      shown = hexByte(static_cast<uint8_t>(s[i]), buf);
    } else {
      shown = escapeOf(cp, buf);
      if (shown.empty()) shown = s.substr(i, n);
    }
    if (shown.size() > budget) break;
    out.append(shown);
    budget -= shown.size();
    i += n;
  }
  return i;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s);
  out += '"';
  return out;
}

}  // namespace pathgauge
