// Answers to our probes built field by field, from the ICMP type byte on, for tests that need
// numbers the captured packets do not carry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "testing/bytes.h"
#include "testing/packets.h"

namespace pathgauge {

// An Echo Reply with identifier `id`, sequence number `seq` and the probe's data.
inline std::vector<uint8_t> EchoReply(int id, int seq) {
  std::vector<uint8_t> msg(8 + packets::kProbeData.size());
  const uint8_t head[8] = {0, 0, 0, 0, Hi(id), Lo(id), Hi(seq), Lo(seq)};
  std::copy(std::begin(head), std::end(head), msg.begin());
  std::copy(packets::kProbeData.begin(), packets::kProbeData.end(), msg.begin() + 8);
  return msg;
}

// A router's error message quoting our probe: the quoted header is `verIhl`'s low nibble words
// long, and the quote is cut or zero-padded to `quotedLen` bytes.
inline std::vector<uint8_t> ErrorQuoting(uint8_t type, uint8_t code, uint8_t verIhl, int id,
                                         int seq, size_t quotedLen) {
  std::vector<uint8_t> msg(8 + 64, 0);
  msg[0] = type;
  msg[1] = code;
  msg[8] = verIhl;
  const size_t h = 8 + static_cast<size_t>(verIhl & 0x0F) * 4;
  const uint8_t echo[8] = {8, 0, 0, 0, Hi(id), Lo(id), Hi(seq), Lo(seq)};
  for (size_t i = 0; i < 8; ++i) msg[h + i] = echo[i];
  msg.resize(8 + quotedLen);
  return msg;
}

// Time Exceeded and Destination Unreachable (code 13) with the shortest whole quote.
inline std::vector<uint8_t> TimeExceeded(int id, int seq) {
  return ErrorQuoting(11, 0, 0x45, id, seq, 28);
}
inline std::vector<uint8_t> Unreachable(int id, int seq) {
  return ErrorQuoting(3, 13, 0x45, id, seq, 28);
}

}  // namespace pathgauge
