// TEMPORARY until the socket branch lands: no socket opens.
#include "platform/probe_socket.h"

namespace pathgauge {

Result<std::unique_ptr<ProbeSocket>> OpenProbeSocket(const ProbeSocketSettings& /*settings*/) {
  return MakeError("no probe socket yet");
}

}  // namespace pathgauge
