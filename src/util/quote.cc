#include "util/quote.h"

#include <cstdint>

#include "util/unicode.h"

namespace pathgauge {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr size_t kEscapeMax = 10;  // the longest escape: "\U" and eight hex digits

// "\xNN" in `buf`.
std::string_view hexByte(uint8_t v, char (&buf)[kEscapeMax]) {
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHex[v >> 4];
  buf[3] = kHex[v & 0xF];
  return {buf, 4};
}

// "\uXXXX", or "\UXXXXXXXX" beyond the first plane, in `buf`.
std::string_view codePoint(char32_t cp, char (&buf)[kEscapeMax]) {
  const int digits = cp > 0xFFFF ? 8 : 4;
  buf[0] = '\\';
  buf[1] = digits == 8 ? 'U' : 'u';
  for (int i = 0; i < digits; ++i) buf[2 + i] = kHex[(cp >> (4 * (digits - 1 - i))) & 0xF];
  return {buf, static_cast<size_t>(2 + digits)};
}

// The escape of one character, or empty when it stands for itself. `afterShown`: the character
// before it stands for itself too, so a combining mark has something to combine with. `buf`
// holds the longest escape.
std::string_view escapeOf(char32_t cp, bool afterShown, char (&buf)[kEscapeMax]) {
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
  if (cp < 0x80) return {};
  if (cp <= 0x9F) return codePoint(cp, buf);  // C1 controls: two bytes, one code point
  // What could hide or reorder text, and a mark that would land on an escape or on nothing.
  if (IsHiddenOrUnassigned(cp) || (!afterShown && IsCombiningMark(cp))) return codePoint(cp, buf);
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
  bool afterShown = false;  // the last character taken stands for itself on the screen
  char buf[kEscapeMax];
  while (i < s.size()) {
    // Printable ASCII stands for itself: take a whole run of it at once.
    const size_t end = s.size() - i <= budget ? s.size() : i + budget;
    size_t j = i;
    while (j < end && s[j] >= 0x20 && s[j] < 0x7F && s[j] != '"' && s[j] != '\\') ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      budget -= j - i;
      i = j;
      afterShown = true;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    std::string_view shown;
    if (n == 0) {  // a byte that starts no valid sequence stands for itself
      n = 1;
      shown = hexByte(static_cast<uint8_t>(s[i]), buf);
    } else {
      shown = escapeOf(cp, afterShown, buf);
    }
    afterShown = shown.empty();
    if (shown.empty()) shown = s.substr(i, n);
    if (shown.size() > budget) break;
    out.append(shown);
    budget -= shown.size();
    i += n;
  }
  return i;
}

std::string Escape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s);
  out += '"';
  return out;
}

}  // namespace pathgauge
