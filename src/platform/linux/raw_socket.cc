// The raw kind of ICMP socket (SOCK_RAW, needs CAP_NET_RAW). Every ICMP message the host
// receives arrives on it, with its IPv4 header in front; Echo Replies and router errors come
// through the same ordinary reads, and the kernel filter attached at the open sheds every one
// that is not for our identifier. Probes go out through a second raw socket that receives
// nothing and has the kernel stamp each one on its way to the device.
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/socket_parts.h"

namespace pathgauge {
namespace {

class RawSocket final : public LinuxProbeSocket {
 public:
  using LinuxProbeSocket::LinuxProbeSocket;

 private:
  Result<Batch> readBatch(std::span<Answer> out,
                          std::span<std::optional<int64_t>> arrived) override {
    const BatchReader::Read r = reader_.ReadOrdinary(fd_.get(), out.size());
    if (r.err != 0) return ErrnoError("recvmmsg", r.err);
    if (waiter_.Closed()) return ClosedError();  // after shutdown a read gives 0 bytes at once
    Batch b{r.got, 0};
    keepAnswers(r.got, true, out, arrived, b);
    return b;
  }
};

}  // namespace

Result<std::unique_ptr<ProbeSocket>> OpenRawSocket(const ProbeSocketSettings& settings,
                                                   std::optional<StampKey> key) {
  Result<UniqueFd> fd = BindAny(SOCK_RAW);
  if (!fd.ok()) return fd.error();
  SetReceiveOptions(fd->get());
  // Locked before the rights go. It only sheds load (every message is checked again), so a
  // kernel that refuses it costs nothing else.
  (void)AttachFilter(fd->get(), IdentifierFilter(settings.identifier));
  Result<Waiter> waiter = Waiter::Open();
  if (!waiter.ok()) return waiter.error();
  TransmitStamper stamper = TransmitStamper::Open(key);
  const std::optional<StampKey> sendKey =
      stamper.valid() ? std::optional<StampKey>(stamper.key()) : std::nullopt;
  return std::unique_ptr<ProbeSocket>(new RawSocket(
      LinuxProbeSocket::Parts{std::move(fd).value(), std::move(waiter).value(), std::move(stamper),
                              sendKey, settings.identifier, 1, settings.clock}));
}

}  // namespace pathgauge
