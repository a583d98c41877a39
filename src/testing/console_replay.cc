// The layout test's tool (tests/windows/layout_test.sh): writes what pathgauge.exe wrote to a file
// back through the program's own console path (WriteStdout and WriteStderr in a console
// session), to a console that it plays itself, and prints what that console received: a first
// line "mode 0x..." with the output mode the session set, then the text as written, in UTF-8.
// A real console turns no escape sequence of ours into anything else, so the text fed to a VT
// terminal in that mode shows what the console shows.
//
//   console_replay [--refuse-deferred-break] [--stderr] CAPTURE
//
// --refuse-deferred-break plays a console that refuses DISABLE_NEWLINE_AUTO_RETURN; --stderr
// writes CAPTURE as an error message instead of as the screen. Exit 0, or 1 on a bad argument or
// an unreadable capture.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/windows/wide_text.h"
#include "testing/console_recorder.h"

namespace pathgauge {
namespace {

// Where the run began a write: at every erase screen, and at every cursor home that does not
// follow one (the start of a frame).
bool writeStartsAt(std::string_view s, size_t i) {
  constexpr std::string_view kErase = "\033[2J", kHome = "\033[H";
  if (s.substr(i, kErase.size()) == kErase) return true;
  return s.substr(i, kHome.size()) == kHome &&
         !(i >= kErase.size() && s.substr(i - kErase.size(), kErase.size()) == kErase);
}

int replay(int argc, char** argv) {
  DWORD refused = 0;
  bool toStderr = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--refuse-deferred-break") {
      refused = DISABLE_NEWLINE_AUTO_RETURN;
    } else if (arg == "--stderr") {
      toStderr = true;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  std::ifstream in(path != nullptr ? path : "", std::ios::binary);
  if (path == nullptr || !in) {
    std::fputs("usage: console_replay [--refuse-deferred-break] [--stderr] CAPTURE\n", stderr);
    return 1;
  }
  const std::string capture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  ConsoleRecorder console(refused);
  UseConsoleApi(&console);
  DWORD mode = 0;
  std::wstring text;
  {
    ConsoleSession session;
    mode = console.out.mode;
    if (toStderr) {
      WriteStderr(capture);
    } else {
      for (size_t begin = 0; begin < capture.size();) {
        size_t end = begin + 1;
        while (end < capture.size() && !writeStartsAt(capture, end)) ++end;
        WriteStdout(std::string_view(capture).substr(begin, end - begin));
        begin = end;
      }
    }
    session.Restore();
    text = toStderr ? console.err.text : console.out.text;
  }
  UseConsoleApi(nullptr);

  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("mode 0x%08lx\n", static_cast<unsigned long>(mode));
  const std::string bytes = Utf8FromWide(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pathgauge

int main(int argc, char** argv) { return pathgauge::replay(argc, argv); }
