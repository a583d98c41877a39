#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace pathgauge {

// Everything that went into `f` from its start, which is then closed.
inline std::string readBack(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Everything `write` puts on a stream, byte for byte. A binary temporary file: every system
// has one, and it adds no CR.
inline std::string Capture(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  return readBack(f);
}

// Everything `write` puts on standard output, for code that writes nowhere else.
inline std::string CaptureStdout(const std::function<void()>& write) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  write();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return readBack(tmp);
}

}  // namespace pathgauge
