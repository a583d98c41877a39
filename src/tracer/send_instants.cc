// The table of send instants, and the choice among the instants a send tells.
#include "tracer/send_instants.h"

namespace pathgauge {
namespace {

constexpr int kSeqShift = 48;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kSeqShift) - 1;  // about 78 hours of nanoseconds

}  // namespace

uint64_t SendInstants::Pack(int64_t seq, Duration afterFiling) {
  const int64_t ns = afterFiling.count();
  if (seq < 1 || seq > 0xFFFF || ns < 0 || static_cast<uint64_t>(ns) > kOffsetMask) return 0;
  return static_cast<uint64_t>(seq) << kSeqShift | static_cast<uint64_t>(ns);
}

SteadyTime SendInstants::Of(int64_t seq, SteadyTime filed) const {
  const uint64_t v = slot(seq).load(std::memory_order_acquire);
  // Another sequence number sharing the slot, or none yet: the filing is the best we know.
  if (static_cast<int64_t>(v >> kSeqShift) != seq) return filed;
  return filed + Duration(static_cast<int64_t>(v & kOffsetMask));
}

SteadyTime SendInstantWithin(SteadyTime before, SteadyTime after, std::optional<SteadyTime> attempt,
                             std::optional<SteadyTime> stamp) {
  SteadyTime at = before;
  if (attempt && *attempt >= before && *attempt <= after) at = *attempt;
  if (stamp && *stamp >= at && *stamp <= after) at = *stamp;
  return at;
}

}  // namespace pathgauge
