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

// Standard output sent, C library and handle alike, to a fresh file opened in text mode, as a
// redirected stdout starts; what reached the file, byte for byte.
std::string captured(const std::function<void()>& write) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "pg", 0, path);
  std::fflush(stdout);
  const int fd = _open(path, _O_WRONLY | _O_TRUNC | _O_TEXT);
  const int saved = _dup(1);
  _dup2(fd, 1);
  HANDLE oldHandle = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  write();
  std::fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, oldHandle);
  _dup2(saved, 1);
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

TEST(WriteStdout, PutsTheBytesAsTheyAre) {
  const std::string frame = "\033[H\xe2\x9c\x93 a\nb\n";
  EXPECT_EQ(captured([&] { EXPECT_TRUE(WriteStdout(frame)); }), frame);
}

// Off a console the C library's text mode would put a CR before every LF of the screen.
TEST(ConsoleSession, OffAConsoleStdoutAddsNoCr) {
  EXPECT_EQ(captured([] { std::fputs("a\n", stdout); }), "a\r\n") << "text mode, as it starts";
  EXPECT_EQ(captured([] {
              ConsoleSession session;
              std::fputs("a\nb\n", stdout);
            }),
            "a\nb\n");
}

}  // namespace
}  // namespace pathgauge
