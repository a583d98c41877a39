#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/wide_text.h"
#include "testing/console_recorder.h"

namespace pathgauge {
namespace {

// Standard output (or error, for fd 2), C library and handle alike, sent to a fresh file opened
// in text mode, as a redirected one starts; what reached the file, byte for byte.
std::string captured(const std::function<void()>& write, int stdFd = 1) {
  const DWORD which = stdFd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "pg", 0, path);
  std::fflush(stdout);
  const int fd = _open(path, _O_WRONLY | _O_TRUNC | _O_TEXT);
  const int saved = _dup(stdFd);
  _dup2(fd, stdFd);
  HANDLE oldHandle = GetStdHandle(which);
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(stdFd)));
  write();
  std::fflush(stdout);
  SetStdHandle(which, oldHandle);
  _dup2(saved, stdFd);
  _close(saved);
  _close(fd);
  std::string out;
  if (std::FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  DeleteFileA(path);
  return out;
}

// Off a console both take UTF-8 as it is, and no CR.
TEST(WriteStdout, PutsTheBytesAsTheyAre) {
  const std::string frame = "\033[H\xe2\x9c\x93 a\nb\n";
  EXPECT_EQ(captured([&] { EXPECT_TRUE(WriteStdout(frame)); }), frame);
  const std::string error = "Error: lookup \"r\xc3\xbc\": no such host\n";
  EXPECT_EQ(captured([&] { WriteStderr(error); }, 2), error);
}

// Off a console the C library's text mode would put a CR before every LF of the screen.
TEST(ConsoleSession, OffAConsoleStdoutAddsNoCr) {
  EXPECT_EQ(captured([] { std::fputs("a\n", stdout); }), "a\r\n") << "text mode, as it starts";
  EXPECT_EQ(captured([] {
              ConsoleSession session;
              std::fputs("a\nb\n", stdout);
            }),
            "a\nb\n");
  EXPECT_EQ(captured([] {
              ConsoleSession session;
              EXPECT_EQ(session.Failure(), "") << "no console to fail";
              session.Restore();
              std::fputs("a\n", stdout);
            }),
            "a\r\n")
      << "text mode again once given back";
}

// Enough of a VT terminal for the screen, `width` columns wide: printable units (one column
// each), CR, LF, and CSI sequences, of which H homes the cursor, J clears the screen and the rest
// (colours) leave the cursor alone. Both as the console does them: where `mode` holds
// DISABLE_NEWLINE_AUTO_RETURN an LF moves the cursor down alone, and the line break at the last
// column waits for the next printable unit (a CR or LF ends the wait); without it an LF returns
// the cursor to column 1 as well, and the line breaks as soon as the last column is written.
class Terminal {
 public:
  Terminal(size_t width, DWORD mode) : width_(width), mode_(mode) {}

  void feed(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const wchar_t c = text[i];
      if (c == L'\033' && i + 1 < text.size() && text[i + 1] == L'[') {
        size_t end = i + 2;
        while (end < text.size() && !(text[end] >= L'@' && text[end] <= L'~')) ++end;
        if (end == text.size()) return;
        if (text[end] == L'H') row_ = col_ = 0;
        if (text[end] == L'J') lines_.clear();
        i = end;
      } else if (c == L'\r') {
        col_ = 0;
      } else if (c == L'\n') {
        ++row_;
        if ((mode_ & DISABLE_NEWLINE_AUTO_RETURN) == 0) col_ = 0;
        col_ = std::min(col_, width_ - 1);  // a wait for the line break ends with the move
      } else {
        if (col_ == width_) {
          ++row_;
          col_ = 0;
        }
        if (lines_.size() <= row_) lines_.resize(row_ + 1);
        if (lines_[row_].size() <= col_) lines_[row_].resize(col_ + 1, L' ');
        lines_[row_][col_++] = c;
        if (col_ == width_ && (mode_ & DISABLE_NEWLINE_AUTO_RETURN) == 0) {
          ++row_;
          col_ = 0;
        }
      }
    }
  }

  // Row `i` of the screen, trailing blanks trimmed, as UTF-8.
  std::string line(size_t i) const {
    if (i >= lines_.size()) return "";
    std::wstring s = lines_[i];
    while (!s.empty() && s.back() == L' ') s.pop_back();
    return Utf8FromWide(s);
  }
  size_t row() const { return row_; }
  size_t col() const { return col_; }

 private:
  const size_t width_;
  const DWORD mode_;
  std::vector<std::wstring> lines_;
  size_t row_ = 0, col_ = 0;
};

// The console played in place of the system's for one test.
class PlayedConsole {
 public:
  explicit PlayedConsole(DWORD refused = 0) : recorder_(refused) { UseConsoleApi(&recorder_); }
  ~PlayedConsole() { UseConsoleApi(nullptr); }
  PlayedConsole(const PlayedConsole&) = delete;
  PlayedConsole& operator=(const PlayedConsole&) = delete;
  ConsoleRecorder& operator*() { return recorder_; }
  ConsoleRecorder* operator->() { return &recorder_; }

 private:
  ConsoleRecorder recorder_;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The screen's modes on a console, given back as they were; a console that knows no escape
// sequences is left alone, with the reason.
TEST(ConsoleSession, ModesOnAConsole) {
  constexpr DWORD kScreen = ConsoleRecorder::kInitialMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  struct Case {
    const char* name;
    DWORD refused;
    DWORD want;  // while the session lives; 0: it fails
  };
  for (const Case& c : {
           Case{"every mode", 0, kScreen | DISABLE_NEWLINE_AUTO_RETURN},
           Case{"no deferred line break", DISABLE_NEWLINE_AUTO_RETURN, kScreen},
           Case{"no escape sequences", ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0},
       }) {
    SCOPED_TRACE(c.name);
    PlayedConsole console(c.refused);
    {
      ConsoleSession session;
      EXPECT_EQ(session.Failure().empty(), c.want != 0) << session.Failure();
      EXPECT_EQ(console->out.mode, c.want != 0 ? c.want : ConsoleRecorder::kInitialMode);
      session.Restore();
      EXPECT_EQ(console->out.mode, ConsoleRecorder::kInitialMode) << "given back";
    }
    EXPECT_EQ(console->out.mode, ConsoleRecorder::kInitialMode);
  }
}

// A frame of the screen's shape, the stop line and an error line, written to a console of 131
// columns in the mode the session sets (and to one of 132 in the mode without the deferred line
// break, where a console refuses it: there the rule breaks its line at the last column): every
// line starts in column 1 and holds its own columns, and the cursor ends in column 1 under the
// last line, where the shell's prompt goes.
TEST(WriteStdout, EveryLineStartsInColumnOneOnAConsole) {
  const std::vector<std::string> frame = {
      "PathGauge  \xe2\x86\x92  target.pathgauge.test (198.18.3.2)" + std::string(14, ' ') +
          "  00:07  [q] quit",
      "",
      "  Hop  Host" + std::string(113, ' ') + "25s",
      "  " + repeat("\xe2\x94\x80", 129),  // the rule reaches column 131
      "  1   r1.pathgauge.test" + std::string(104, ' ') + " ",
      "  2   r2-\xc3\xbc.pathgauge.test" + std::string(100, ' ') + "\xe2\x96\x81" + " \xe2\x9c\x93",
  };
  std::string bytes = "\033[2J\033[H";
  for (const std::string& line : frame) bytes += "\033[1m" + line + "\033[0m\n";
  for (DWORD refused : {DWORD{0}, DWORD{DISABLE_NEWLINE_AUTO_RETURN}}) {
    SCOPED_TRACE(refused == 0 ? "every mode" : "no deferred line break");
    PlayedConsole console(refused);
    ConsoleSession session;
    ASSERT_EQ(session.Failure(), "");
    const DWORD mode = console->out.mode;
    ASSERT_TRUE(WriteStdout(bytes));
    const size_t width = refused == 0 ? 131 : 132;
    Terminal screen(width, mode);
    screen.feed(console->out.text);
    for (size_t i = 0; i < frame.size(); ++i) {
      std::string want = frame[i];
      while (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(screen.line(i), want) << "line " << i + 1;
    }
    EXPECT_EQ(screen.col(), 0u) << "after the frame";

    ASSERT_TRUE(WriteStdout("\033[2J\033[Hpathgauge stopped.\n"));
    WriteStderr("Error: lookup \"r\xc3\xbc\": no such host\n");
    Terminal stopped(width, mode);
    stopped.feed(console->out.text);
    stopped.feed(console->err.text);
    EXPECT_EQ(stopped.line(0), "pathgauge stopped.");
    EXPECT_EQ(stopped.line(1), "Error: lookup \"r\xc3\xbc\": no such host");
    EXPECT_EQ(stopped.row(), 2u);
    EXPECT_EQ(stopped.col(), 0u) << "where the prompt goes";
    session.Restore();
  }
}

}  // namespace
}  // namespace pathgauge
