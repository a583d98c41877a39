// Internal to the Windows platform code: the console calls that the screen's way out makes,
// behind an interface, so that a test can play the console and read back the modes it was given
// and the text written to it.
#pragma once

#include <windows.h>

namespace pathgauge {

class ConsoleApi {
 public:
  virtual ~ConsoleApi() = default;
  virtual HANDLE StdHandle(DWORD which) = 0;              // GetStdHandle
  virtual bool GetMode(HANDLE console, DWORD* mode) = 0;  // GetConsoleMode
  virtual bool SetMode(HANDLE console, DWORD mode) = 0;   // SetConsoleMode
  virtual bool Write(HANDLE console, const wchar_t* text, DWORD units,
                     DWORD* written) = 0;  // WriteConsoleW
};

// The calls in use: the system's, unless a test has put its own in place.
ConsoleApi& CurrentConsoleApi();

// Puts `api` in place of the system's calls; nullptr gives the system's back. For tests, before
// any console session starts.
void UseConsoleApi(ConsoleApi* api);

}  // namespace pathgauge
