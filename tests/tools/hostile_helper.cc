// Makes the lookup helper of a program under test hostile, preloaded into it:
//   LD_PRELOAD=libpg_hostile_helper.so PG_HOSTILE_ANSWER=KIND pathgauge ...
// Every answer the helper sends over its channel (a message whose kind byte has its high bit
// set; the tracer's requests pass untouched) becomes, by KIND:
//   wrong-address  the answer for the next address up
//   10k            10,240 bytes: the answer, then filler
//   control        the same length of terminal control bytes (ESC [ 2 J ...), no kind at all
//   silent         nothing: the request is never answered
// A test tool only: the program itself takes no path or command from outside.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using SendFn = ssize_t (*)(int, const void*, size_t, int);

SendFn realSend = nullptr;
const char* kind = "";

// Before main, while the process may still look symbols up and read its environment freely.
__attribute__((constructor)) void setUp() {
  realSend = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  const char* k = std::getenv("PG_HOSTILE_ANSWER");
  kind = k != nullptr ? k : "";
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (realSend == nullptr) return -1;
  if (n == 0 || (bytes[0] & 0x80) == 0) return realSend(fd, buf, n, flags);
  std::vector<unsigned char> out(bytes, bytes + n);
  if (std::strcmp(kind, "wrong-address") == 0 && n >= 9) {
    ++out[8];  // the last octet of the address the answer is for
  } else if (std::strcmp(kind, "10k") == 0) {
    out.resize(10240, 'a');
  } else if (std::strcmp(kind, "control") == 0) {
    static const char kEsc[] = "\x1b[2J\x1b]0;owned\a";
    for (size_t i = 0; i < out.size(); ++i) out[i] = kEsc[i % (sizeof kEsc - 1)];
  } else if (std::strcmp(kind, "silent") == 0) {
    return static_cast<ssize_t>(n);
  }
  const ssize_t sent = realSend(fd, out.data(), out.size(), flags);
  return sent < 0 ? sent : static_cast<ssize_t>(n);
}
