#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pathgauge {

// `s` as a double-quoted literal: quotation marks, backslashes and control characters become
// backslash escapes (\n, \t, \x01, \u0085, ...), and so do the characters that could hide text or
// change its order (format characters such as \u202e and \u200b, \u2028, \u2029, private-use
// and unassigned code points, noncharacters: \uXXXX, or \UXXXXXXXX beyond U+FFFF) and a
// combining mark that has no character shown as itself before it. Bytes that are not valid UTF-8
// become \xNN; every other character is kept as it is.
std::string Quote(std::string_view s);

// What Quote(s) writes between its quotation marks. Safe to put on a terminal: nothing in it is a
// control character or hides or reorders text, and it is well-formed UTF-8.
std::string Escape(std::string_view s);

// Appends Escape(s) to `out`, but only as much of it as fits in `budget` bytes, and only whole
// characters and whole escapes: a "\x1b" is appended entirely or not at all. Returns how many
// bytes of `s` it took, so s.size() means all of it fitted.
size_t AppendEscaped(std::string& out, std::string_view s, size_t budget = std::string::npos);

// Length of the well-formed UTF-8 sequence at the start of `s`, with its code point in `*cp`; 0
// when `s` is empty or its first byte starts none (overlong forms, surrogates and values past
// U+10FFFF included).
size_t DecodeUtf8(std::string_view s, char32_t* cp);

}  // namespace pathgauge
