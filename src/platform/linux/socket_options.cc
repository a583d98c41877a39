#include "platform/linux/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/ipv4.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/sockaddr.h"

namespace pathgauge {

Result<UniqueFd> BindAny(int type) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return ErrnoError("socket", errno);
  const sockaddr_in any = ToSockaddr(Ipv4{}, 0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return ErrnoError("bind", errno);
  }
  return fd;
}

void SetReceiveOptions(int fd) {
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the kernel caps SO_RCVBUF at
  // that limit, which is as much as we can have.
  const int bytes = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

Result<void> CheckTtl(int ttl, int& held) {
  if (ttl == -1) {
    held = 0;
    return Ok();
  }
  if (ttl < 1 || ttl > 255) return ErrnoError("time-to-live " + std::to_string(ttl), EINVAL);
  held = ttl;
  return Ok();
}

}  // namespace pathgauge
