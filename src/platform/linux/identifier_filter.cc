#include "platform/linux/identifier_filter.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/errno_error.h"

namespace pathgauge {

std::vector<sock_filter> IdentifierFilter(uint16_t id) {
  constexpr uint32_t kKeep = 0xFFFFFFFF;  // the whole packet
  return {
      /* 0 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IPv4 header length
      /* 1 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // A = ICMP type
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
      /* 3 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // Echo Reply: A = identifier
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 9, 10),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 8),
      /* 7 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),  // the quoted IPv4 header's first byte
      /* 8 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),
      /* 9 */ BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),  // its length
      /* 10 */ BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 11 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),         // X = both header lengths
      /* 12 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 12),  // after the error header: quoted id
      /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, kKeep),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
}

Result<void> AttachFilter(int fd, const std::vector<sock_filter>& program) {
  const sock_fprog prog{static_cast<unsigned short>(program.size()),
                        const_cast<sock_filter*>(program.data())};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return ErrnoError("setsockopt SO_ATTACH_FILTER", errno);
  }
  // Locked before the rights go: whoever gets hold of the socket cannot widen what it reads.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0) {
    return ErrnoError("setsockopt SO_LOCK_FILTER", errno);
  }
  return Ok();
}

}  // namespace pathgauge
