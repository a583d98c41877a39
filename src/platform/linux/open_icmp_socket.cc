// The choice of socket kind.
#include "platform/icmp_socket.h"
#include "platform/linux/datagram_socket.h"
#include "platform/linux/icmp_socket_kind.h"
#include "platform/linux/raw_socket.h"

namespace pathgauge {

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocketOfKind(IcmpSocketKind kind) {
  return kind == IcmpSocketKind::kRaw ? OpenRawIcmpSocket() : OpenDatagramIcmpSocket();
}

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocket() {
  // Any failure of the raw kind sends us on to the datagram kind. The ones we expect:
  //   EPERM, EACCES       no CAP_NET_RAW: an ordinary user, the usual case;
  //   EPROTONOSUPPORT,
  //   ESOCKTNOSUPPORT     raw sockets disabled (a sandbox or a seccomp policy);
  //   EADDRNOTAVAIL etc.  the bind, which cannot really fail for 0.0.0.0.
  // Resource errors (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail the second attempt as well,
  // which then reports them. The datagram kind fails with EACCES when the user's group lies
  // outside net.ipv4.ping_group_range and with EPROTONOSUPPORT on kernels without it; its reason
  // is the one returned, as it is the one an ordinary user can act on.
  Result<std::unique_ptr<IcmpSocket>> raw = OpenIcmpSocketOfKind(IcmpSocketKind::kRaw);
  if (raw.ok()) return raw;
  return OpenIcmpSocketOfKind(IcmpSocketKind::kDatagram);
}

}  // namespace pathgauge
