#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace pathgauge {

// Everything `write` puts on a stream, byte for byte.
inline std::string Capture(const std::function<void(std::FILE*)>& write) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  write(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace pathgauge
