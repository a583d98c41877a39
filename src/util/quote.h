#pragma once

#include <string>
#include <string_view>

namespace pathgauge {

// `s` as a double-quoted literal: quotation marks, backslashes and control characters become
// backslash escapes (\n, \t, \x01, \u0085, ...), bytes that are not valid UTF-8 become \xNN, and
// every other character is kept as it is.
std::string Quote(std::string_view s);

}  // namespace pathgauge
