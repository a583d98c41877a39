#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace pathgauge {
namespace {

bool isConsole(HANDLE h, DWORD* mode) {
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode);
}

// A console takes UTF-16 whatever its code page, so the bytes never meet one.
bool writeConsole(HANDLE out, std::string_view bytes) {
  // UTF-16 never takes more units than the UTF-8 has bytes, so one pass converts.
  std::wstring wide(bytes.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    wide.data(), static_cast<int>(wide.size()));
  if (n <= 0) return bytes.empty();
  wide.resize(static_cast<size_t>(n));
  for (size_t done = 0; done < wide.size();) {
    DWORD wrote = 0;
    if (!WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(wide.size() - done), &wrote,
                       nullptr) ||
        wrote == 0) {
      return false;
    }
    done += wrote;
  }
  return true;
}

bool writeFile(HANDLE out, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    DWORD wrote = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                   nullptr) ||
        wrote == 0) {
      return false;
    }
    done += wrote;
  }
  return true;
}

}  // namespace

bool WriteStdout(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return isConsole(out, &mode) ? writeConsole(out, bytes) : writeFile(out, bytes);
}

struct ConsoleSession::Saved {
  HANDLE out = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
  UINT codePage = 0;
  bool console = false;
  int stdoutMode = -1;  // the C library's mode of stdout before binary, where it was changed
};

ConsoleSession::ConsoleSession() : saved_(std::make_unique<Saved>()) {
  Saved& s = *saved_;
  s.out = GetStdHandle(STD_OUTPUT_HANDLE);
  s.console = isConsole(s.out, &s.mode);
  std::fflush(stdout);
  if (s.console) {
    s.codePage = GetConsoleOutputCP();
    SetConsoleMode(s.out, s.mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    SetConsoleOutputCP(CP_UTF8);
  } else {
    s.stdoutMode = _setmode(_fileno(stdout), _O_BINARY);
  }
}

ConsoleSession::~ConsoleSession() { Restore(); }

void ConsoleSession::Restore() {
  if (!saved_) return;
  Saved& s = *saved_;
  std::fflush(stdout);
  if (s.console) {
    SetConsoleOutputCP(s.codePage);
    SetConsoleMode(s.out, s.mode);
  } else if (s.stdoutMode != -1) {
    _setmode(_fileno(stdout), s.stdoutMode);
  }
  saved_.reset();
}

}  // namespace pathgauge
