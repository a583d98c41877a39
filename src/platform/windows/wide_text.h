// Internal to the Windows platform code: UTF-8, the program's text, to and from the UTF-16 that
// Windows' wide calls take and give.
#pragma once

#include <string>
#include <string_view>

namespace pathgauge {

// `utf8` as UTF-16; a byte sequence that is no UTF-8 becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);

// `wide` as UTF-8; empty where it holds an unpaired surrogate.
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace pathgauge
