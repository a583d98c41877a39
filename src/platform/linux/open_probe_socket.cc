// The choice of socket kind.
#include "platform/linux/socket_parts.h"
#include "platform/probe_socket.h"

namespace pathgauge {

Result<std::unique_ptr<ProbeSocket>> OpenSocketOfKind(SocketKind kind,
                                                      const ProbeSocketSettings& settings) {
  return kind == SocketKind::kRaw ? OpenRawSocket(settings) : OpenDatagramSocket(settings);
}

Result<std::unique_ptr<ProbeSocket>> OpenProbeSocket(const ProbeSocketSettings& settings) {
  // Any failure of the raw kind sends us on to the datagram kind. The ones we expect:
  //   EPERM, EACCES       no CAP_NET_RAW: an ordinary user, the usual case;
  //   EPROTONOSUPPORT,
  //   ESOCKTNOSUPPORT     raw sockets disabled (a sandbox or a seccomp policy);
  //   EADDRNOTAVAIL etc.  the bind, which cannot really fail for 0.0.0.0.
  // Resource errors (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail the second attempt as well,
  // which then reports them. The datagram kind fails with EACCES when the user's group lies
  // outside net.ipv4.ping_group_range and with EPROTONOSUPPORT on kernels without it; its reason
  // is the one returned, as it is the one an ordinary user can act on.
  Result<std::unique_ptr<ProbeSocket>> raw = OpenRawSocket(settings);
  if (raw.ok()) return raw;
  return OpenDatagramSocket(settings);
}

}  // namespace pathgauge
