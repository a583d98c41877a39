#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/windows/system_error.h"

namespace pathgauge {
namespace {

bool isConsole(HANDLE h, DWORD* mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode);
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

bool writeTo(DWORD which, std::string_view bytes) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return isConsole(out, &mode) ? writeConsole(out, bytes) : writeFile(out, bytes);
}

}  // namespace

bool WriteStdout(std::string_view bytes) { return writeTo(STD_OUTPUT_HANDLE, bytes); }

void WriteStderr(std::string_view text) { (void)writeTo(STD_ERROR_HANDLE, text); }

namespace {

// What the session changed, and how it was.
struct SavedConsole {
  HANDLE out = INVALID_HANDLE_VALUE;
  DWORD outMode = 0;
  UINT codePage = 0;
  bool console = false;
  HANDLE in = INVALID_HANDLE_VALUE;  // the console's input, whatever standard input is
  DWORD inMode = 0;
  bool inConsole = false;
  int stdoutMode = -1;  // the C library's mode of stdout before binary, where it was changed
  std::atomic<bool> restored{false};

  // Gives everything back; the first call alone does anything, whichever thread it is on.
  void restore() {
    if (restored.exchange(true)) return;
    std::fflush(stdout);
    if (console) {
      SetConsoleOutputCP(codePage);
      SetConsoleMode(out, outMode);
    } else if (stdoutMode != -1) {
      _setmode(_fileno(stdout), stdoutMode);
    }
    if (inConsole) SetConsoleMode(in, inMode);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  }
};

// The live session, for a console event that ends the process before the signal watcher takes
// such events over (the watcher's handler, added later, is asked first).
std::atomic<SavedConsole*> live{nullptr};

BOOL WINAPI restoreOnEvent(DWORD) {
  if (SavedConsole* s = live.load()) s->restore();
  return FALSE;  // the system's own handling goes on: it ends the process
}

}  // namespace

struct ConsoleSession::Saved : SavedConsole {};

ConsoleSession::ConsoleSession() : saved_(std::make_unique<Saved>()) {
  Saved& s = *saved_;
  s.out = GetStdHandle(STD_OUTPUT_HANDLE);
  s.console = isConsole(s.out, &s.outMode);
  std::fflush(stdout);
  if (s.console) {
    const DWORD screen = s.outMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    // Without DISABLE_NEWLINE_AUTO_RETURN a line that fills the last column moves the cursor on.
    if (!SetConsoleMode(s.out, screen | DISABLE_NEWLINE_AUTO_RETURN) &&
        !SetConsoleMode(s.out, screen)) {
      failure_ = "console does not interpret escape sequences (Windows 10 or later needed): " +
                 SystemErrorText(GetLastError());
      SetConsoleMode(s.out, s.outMode);
      saved_.reset();
      return;
    }
    s.codePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
  } else {
    s.stdoutMode = _setmode(_fileno(stdout), _O_BINARY);
  }
  // Ctrl+C is an event only where the console's input processes it.
  s.in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
  s.inConsole = isConsole(s.in, &s.inMode);
  if (s.inConsole) SetConsoleMode(s.in, s.inMode | ENABLE_PROCESSED_INPUT);
  live.store(&s);
  SetConsoleCtrlHandler(restoreOnEvent, TRUE);
}

// The record stays until the destructor: an event's handler may be giving it back meanwhile.
void ConsoleSession::Restore() {
  if (!saved_) return;
  SetConsoleCtrlHandler(restoreOnEvent, FALSE);
  saved_->restore();
}

ConsoleSession::~ConsoleSession() {
  Restore();
  live.store(nullptr);
}

}  // namespace pathgauge
