// For the Windows console tests and the layout test's replay tool: a console played in place of
// the system's (see platform/windows/console_api.h). Standard output and standard error are
// its own two handles, both consoles; it keeps the mode each was given, refuses the modes it is
// told to, and keeps what was written to each as UTF-16, as a console receives it.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/console_api.h"

namespace pathgauge {

class ConsoleRecorder final : public ConsoleApi {
 public:
  // A console's output as it starts: processed, with a line break at the last column.
  static constexpr DWORD kInitialMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;

  struct Screen {
    DWORD mode = kInitialMode;
    std::wstring text;  // every unit written, in order
  };

  // `refused`: the mode bits whose setting fails, as on a console that does not know them.
  explicit ConsoleRecorder(DWORD refused = 0) : refused_(refused) {}

  Screen out;
  Screen err;

  HANDLE StdHandle(DWORD which) override {
    if (which == STD_OUTPUT_HANDLE) return kOut;
    if (which == STD_ERROR_HANDLE) return kErr;
    return INVALID_HANDLE_VALUE;
  }
  bool GetMode(HANDLE console, DWORD* mode) override {
    Screen* s = screen(console);
    if (s == nullptr) return false;
    *mode = s->mode;
    return true;
  }
  bool SetMode(HANDLE console, DWORD mode) override {
    Screen* s = screen(console);
    if (s == nullptr || (mode & refused_) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    s->mode = mode;
    return true;
  }
  bool Write(HANDLE console, const wchar_t* text, DWORD units, DWORD* written) override {
    Screen* s = screen(console);
    if (s == nullptr) return false;
    s->text.append(text, units);
    *written = units;
    return true;
  }

 private:
  // Values no real handle takes (they are not multiples of 4).
  inline static const HANDLE kOut = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7001));
  inline static const HANDLE kErr = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7002));

  Screen* screen(HANDLE h) {
    if (h == kOut) return &out;
    if (h == kErr) return &err;
    return nullptr;
  }

  const DWORD refused_;
};

}  // namespace pathgauge
