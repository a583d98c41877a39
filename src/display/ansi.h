// The escape sequences the screen is drawn with.
#pragma once

#include <string_view>

namespace pathgauge {

// Escape sequences of the screen. Always written as operands of their own, never inside a width.
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kDim = "\033[2m";
inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kCyan = "\033[36m";
// Erase to the end of the line: ends every line that can be shorter than the one it overwrites.
inline constexpr std::string_view kEraseLine = "\033[K";
inline constexpr std::string_view kCursorHome = "\033[H";
// Erase from the cursor to the end of the screen: removes rows that an earlier, longer frame
// left below this one.
inline constexpr std::string_view kEraseBelow = "\033[J";

}  // namespace pathgauge
