// Arbitrary bytes as the helper's answer, and as a request to it: the tracer's reading of an
// answer must take only what is well formed, and whatever it takes keeps the limits (one name of
// at most 255 bytes with no NUL, at most 32 address texts of address characters, a reason of
// printable ASCII); a request the helper takes must encode back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/lookup_codec.h"

namespace {

const pathgauge::Ipv4 kAsked{{198, 18, 0, 7}};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pathgauge;  // NOLINT(google-build-using-namespace): a fuzz target's one entry
  const std::span<const uint8_t> msg(data, size);
  for (const std::string& name : DecodeReverseAnswer(msg, kAsked)) {
    check(!name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string::npos);
  }
  Result<std::vector<std::string>> addrs = DecodeForwardAnswer(msg, "target.test");
  if (addrs.ok()) {
    check(!addrs->empty() && addrs->size() <= kMaxAddresses);
    for (const std::string& a : *addrs) {
      check(!a.empty() && a.size() <= kMaxAddressTextBytes &&
            a.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos);
    }
  } else {
    for (char c : addrs.error().message) check(c >= 0x20 && c < 0x7f);
  }
  (void)AnswerId(msg);
  if (std::optional<LookupRequest> r = DecodeRequest(msg)) {
    const LookupMessage again = r->kind == kReverseRequest ? EncodeReverseRequest(r->id, r->addr)
                                                           : EncodeForwardRequest(r->id, r->host);
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  return 0;
}
