/*
 * Reads ICMP from one raw socket and, while the stamper is valid, sends through the stamper's own
 * socket, from which the transmit stamps are later drained. Without a valid stamper, sends fall
 * back to the reading socket and no stamps are reported. Opening binds the reading socket first,
 * then opens the waiter; a failure of either ends it with that error.
 */
#include "platform/linux/raw_socket.h"

#include <sys/socket.h>

#include <optional>
#include <span>
#include <utility>

#include "platform/icmp_message.h"
#include "platform/linux/batch_reader.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/identifier_filter.h"
#include "platform/linux/send_loop.h"
#include "platform/linux/socket_base.h"
#include "platform/linux/socket_options.h"
#include "platform/linux/transmit_stamper.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/waiter.h"

namespace pathgauge {
namespace {

class RawIcmpSocket final : public SocketBase {
 public:
  RawIcmpSocket(UniqueFd fd, Waiter waiter, TransmitStamper stamper)
      : SocketBase(std::move(fd), std::move(waiter), PeerAddr::Kind::kIp, StripIpv4Header),
        stamper_(std::move(stamper)) {}

  // The identifier we send goes out unchanged.
  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }

  Result<void> KeepOnlyIdentifier(uint16_t id) override {
    return AttachFilter(fd_.get(), IdentifierFilter(id));
  }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    // Cleared first, so a failed send leaves no earlier probe's time behind.
    attemptAt_.reset();
    TransmitStamper* stamper = stamper_.valid() ? &stamper_ : nullptr;
    // Worked out from the message under the stamper's key; without a stamper there is no key and
    // so no id.
    const std::optional<uint32_t> id =
        stamper != nullptr ? StampIdOf(stamper_.key(), msg) : std::nullopt;
    Result<SteadyTime> sent = SendDatagram(waiter_, sendFd(), msg, dst, ttl_, 1, stamper, id);
    if (!sent.ok()) return sent.error();
    attemptAt_ = *sent;
    return Ok();
  }

  size_t TakeSendStamps(std::span<SendStamp> out) override {
    return stamper_.valid() ? stamper_.Drain(out) : 0;
  }
  bool StampsSends() const override { return stamper_.valid(); }

  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    return receive(slots, [this](std::span<ReceiveSlot> fitted) -> Result<size_t> {
      const BatchReader::Read r = reader_.ReadOrdinary(fd_.get(), fitted, 0);
      if (r.err != 0) return ErrnoError("recvmmsg", r.err);
      if (waiter_.Closed()) return ClosedError();  // after shutdown a read gives 0 bytes at once
      reader_.FinishBatch(fitted, r.kept);
      return r.kept;
    });
  }

 private:
  // The stamper's socket is separate from fd_ and needs its own shutdown. Unlike close, this keeps
  // the descriptor number taken, so a call still using it cannot land on another file.
  void closeMore() override {
    if (stamper_.valid()) shutdown(stamper_.fd(), SHUT_RDWR);
  }

  int sendFd() const { return stamper_.valid() ? stamper_.fd() : fd_.get(); }

  TransmitStamper stamper_;  // sends, with transmit stamps, and receives nothing
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> OpenRawIcmpSocket(std::optional<StampKey> key) {
  Result<UniqueFd> fd = BindAny(SOCK_RAW);
  if (!fd.ok()) return fd.error();
  SetReceiveOptions(fd->get());
  Result<Waiter> waiter = Waiter::Open();
  if (!waiter.ok()) return waiter.error();
  // A stamper that is not valid does not fail the opening: each use asks valid() and does without
  // stamps.
  return std::unique_ptr<IcmpSocket>(new RawIcmpSocket(
      std::move(fd).value(), std::move(waiter).value(), TransmitStamper::Open(key)));
}

}  // namespace pathgauge
