#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/windows/console_api.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace pathgauge {
namespace {

class SystemConsoleApi final : public ConsoleApi {
 public:
  HANDLE StdHandle(DWORD which) override { return GetStdHandle(which); }
  bool GetMode(HANDLE console, DWORD* mode) override { return GetConsoleMode(console, mode); }
  bool SetMode(HANDLE console, DWORD mode) override { return SetConsoleMode(console, mode); }
  bool Write(HANDLE console, const wchar_t* text, DWORD units, DWORD* written) override {
    return WriteConsoleW(console, text, units, written, nullptr);
  }
};

SystemConsoleApi systemApi;
std::atomic<ConsoleApi*> api{&systemApi};

bool isConsole(HANDLE h, DWORD* mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && api.load()->GetMode(h, mode);
}

// A console takes UTF-16 whatever its code page, so the bytes never meet one. Every LF gets a
// CR before it: the session sets DISABLE_NEWLINE_AUTO_RETURN, under which an LF only moves the
// cursor down, in its column, so each line would start where the one before ended. Where the
// console refused that flag an LF returns by itself, and the CR changes nothing.
bool writeConsole(HANDLE out, std::string_view bytes) {
  const std::wstring wide = WideFromUtf8(bytes);
  if (wide.empty()) return bytes.empty();
  std::wstring text;
  text.reserve(wide.size() + wide.size() / 64);
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) text += L'\r';
    text += wide[i];
  }
  for (size_t done = 0; done < text.size();) {
    DWORD wrote = 0;
    if (!api.load()->Write(out, text.data() + done, static_cast<DWORD>(text.size() - done),
                           &wrote) ||
        wrote == 0) {
      return false;
    }
    done += wrote;
  }
  return true;
}

// Off a console the bytes go as they are, byte for byte what Linux writes.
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
  HANDLE out = api.load()->StdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return isConsole(out, &mode) ? writeConsole(out, bytes) : writeFile(out, bytes);
}

}  // namespace

ConsoleApi& CurrentConsoleApi() { return *api.load(); }

void UseConsoleApi(ConsoleApi* replacement) {
  api.store(replacement != nullptr ? replacement : &systemApi);
}

bool WriteStdout(std::string_view bytes) { return writeTo(STD_OUTPUT_HANDLE, bytes); }

void WriteStderr(std::string_view text) { (void)writeTo(STD_ERROR_HANDLE, text); }

namespace {

// What the session changed, and how it was. The console's output code page is not among them:
// every write to a console goes through WriteConsoleW, which no code page touches, and the code
// page belongs to the whole console, every program in it, and would stay changed after a
// process that is killed.
struct SavedConsole {
  HANDLE out = INVALID_HANDLE_VALUE;
  DWORD outMode = 0;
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
      api.load()->SetMode(out, outMode);
    } else if (stdoutMode != -1) {
      _setmode(_fileno(stdout), stdoutMode);
    }
    if (inConsole) api.load()->SetMode(in, inMode);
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
  ConsoleApi& calls = *api.load();
  s.out = calls.StdHandle(STD_OUTPUT_HANDLE);
  s.console = isConsole(s.out, &s.outMode);
  std::fflush(stdout);
  if (s.console) {
    const DWORD screen = s.outMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    // DISABLE_NEWLINE_AUTO_RETURN is what defers the line break at the last column, which the
    // 131-column rule reaches in a console of 131 columns: without it the console would break
    // the line there and the LF after the rule would leave a blank line. Under it no LF
    // returns the cursor, so writeConsole() puts a CR before each.
    if (!calls.SetMode(s.out, screen | DISABLE_NEWLINE_AUTO_RETURN) &&
        !calls.SetMode(s.out, screen)) {
      failure_ = "console does not interpret escape sequences (Windows 10 or later needed): " +
                 SystemErrorText(GetLastError());
      calls.SetMode(s.out, s.outMode);
      saved_.reset();
      return;
    }
  } else {
    s.stdoutMode = _setmode(_fileno(stdout), _O_BINARY);
  }
  // Ctrl+C is an event only where the console's input processes it.
  s.in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
  s.inConsole = isConsole(s.in, &s.inMode);
  if (s.inConsole) calls.SetMode(s.in, s.inMode | ENABLE_PROCESSED_INPUT);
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
