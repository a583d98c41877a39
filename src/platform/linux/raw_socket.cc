#include "platform/linux/raw_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "platform/icmp_message.h"
#include "platform/linux/batch_reader.h"
#include "platform/linux/identifier_filter.h"
#include "platform/linux/send_loop.h"
#include "platform/linux/socket_errors.h"
#include "platform/linux/socket_options.h"
#include "platform/linux/transmit_stamper.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/waiter.h"

namespace pathgauge {
namespace {

class RawIcmpSocket final : public IcmpSocket {
 public:
  RawIcmpSocket(UniqueFd fd, Waiter waiter, TransmitStamper stamper)
      : fd_(std::move(fd)), waiter_(std::move(waiter)), stamper_(std::move(stamper)) {}

  // The identifier we send goes out unchanged.
  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }

  Result<void> KeepOnlyIdentifier(uint16_t id) override {
    return AttachFilter(fd_.get(), IdentifierFilter(id));
  }

  // Given with each send; nothing reaches the kernel here.
  Result<void> SetTtl(int ttl) override { return CheckTtl(ttl, ttl_); }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    sentAt_.reset();
    attemptAt_.reset();
    TransmitStamper* stamper = stamper_.valid() ? &stamper_ : nullptr;
    Result<SteadyTime> sent = SendDatagram(waiter_, sendFd(), msg, dst, ttl_, 1, stamper);
    if (!sent.ok()) return sent.error();
    attemptAt_ = *sent;
    if (stamper != nullptr) sentAt_ = stamper->Take();
    return Ok();
  }

  std::optional<SteadyTime> SentAt() override { return sentAt_; }
  std::optional<SteadyTime> SendAttemptAt() override { return attemptAt_; }

  Result<void> SetReadDeadline(SteadyTime deadline) override {
    waiter_.SetDeadline(deadline);
    return Ok();
  }

  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    slots = BatchReader::Fit(slots);
    if (slots.empty()) return size_t{0};
    return waiter_.Receive(fd_.get(), slots.size(), [&]() -> Result<size_t> {
      const BatchReader::Read r = reader_.ReadOrdinary(fd_.get(), slots, 0);
      if (r.err != 0) return ErrnoError("recvmmsg", r.err);
      if (waiter_.Closed()) return ClosedError();  // after shutdown a read gives 0 bytes at once
      reader_.FinishBatch(slots, r.kept);
      return r.kept;
    });
  }

  void Close() override {
    // The descriptors stay open until the destructor: closing them here could hand their
    // numbers to new descriptors under a thread still inside Receive or SendTo. The waiter wakes
    // a waiting Receive; shutdown makes the socket itself readable (0 bytes), a second wake-up.
    if (!waiter_.Close()) return;
    shutdown(fd_.get(), SHUT_RDWR);
    if (stamper_.valid()) shutdown(stamper_.fd(), SHUT_RDWR);
  }

 private:
  int sendFd() const { return stamper_.valid() ? stamper_.fd() : fd_.get(); }

  const UniqueFd fd_;
  Waiter waiter_;
  TransmitStamper stamper_;  // sends, with transmit stamps, and receives nothing
  // Only the sender touches these.
  int ttl_ = 0;                          // 0: the system's default
  std::optional<SteadyTime> sentAt_;     // of the last send
  std::optional<SteadyTime> attemptAt_;  // of the last send
  BatchReader reader_{PeerAddr::Kind::kIp, StripIpv4Header};
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> OpenRawIcmpSocket() {
  Result<UniqueFd> fd = BindAny(SOCK_RAW);
  if (!fd.ok()) return fd.error();
  SetReceiveOptions(fd->get());
  Result<Waiter> waiter = Waiter::Open();
  if (!waiter.ok()) return waiter.error();
  return std::unique_ptr<IcmpSocket>(
      new RawIcmpSocket(std::move(fd).value(), std::move(waiter).value(), TransmitStamper::Open()));
}

}  // namespace pathgauge
