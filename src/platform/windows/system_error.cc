/*
 * Takes the system's wide message, converts it to UTF-8 and trims it, so nothing left at the end
 * means the numeric fallback.
 */
#include "platform/windows/system_error.h"

#include <windows.h>

namespace pathgauge {

std::string SystemErrorText(unsigned long code) {
  wchar_t* wide = nullptr;
  // Placeholders such as %1 stay as they are, since no arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (n > 0) {
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len > 0 ? len : 0));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  // The system allocated this buffer; after a failure it is still null, which LocalFree accepts.
  LocalFree(wide);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace pathgauge
