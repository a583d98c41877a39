#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace pathgauge
