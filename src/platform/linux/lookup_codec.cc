#include "platform/linux/lookup_codec.h"

#include <algorithm>

#include "platform/resolver_common.h"

namespace pathgauge {
namespace {

constexpr size_t kHeaderBytes = 5;  // kind and id

// The failure of a forward lookup whose answer could not be taken.
constexpr char kNoAnswer[] = "no valid answer from the lookup helper";

LookupMessage header(uint8_t kind, uint32_t id, size_t body) {
  LookupMessage m;
  m.reserve(kHeaderBytes + body);
  m.push_back(kind);
  for (int shift : {24, 16, 8, 0}) m.push_back(static_cast<uint8_t>(id >> shift));
  return m;
}

// Byte by byte: GCC 12 takes a range insert into a vector this short for an overflow.
template <typename Range>
void append(LookupMessage& m, const Range& bytes) {
  for (auto b : bytes) m.push_back(static_cast<uint8_t>(b));
}

uint32_t idOf(std::span<const uint8_t> msg) {
  return static_cast<uint32_t>(msg[1]) << 24 | static_cast<uint32_t>(msg[2]) << 16 |
         static_cast<uint32_t>(msg[3]) << 8 | msg[4];
}

bool isAddressChar(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
         c == ':';
}

bool isPrintable(uint8_t c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

LookupMessage EncodeReverseRequest(uint32_t id, Ipv4 addr) {
  LookupMessage m = header(kReverseRequest, id, 4);
  append(m, addr.octets);
  return m;
}

LookupMessage EncodeForwardRequest(uint32_t id, const std::string& host) {
  LookupMessage m = header(kForwardRequest, id, host.size());
  append(m, host);
  return m;
}

std::optional<LookupRequest> DecodeRequest(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderBytes) return std::nullopt;
  LookupRequest r;
  r.kind = msg[0];
  r.id = idOf(msg);
  const std::span<const uint8_t> body = msg.subspan(kHeaderBytes);
  if (r.kind == kReverseRequest && body.size() == 4) {
    std::copy(body.begin(), body.end(), r.addr.octets.begin());
    return r;
  }
  if (r.kind == kForwardRequest && !body.empty() && body.size() <= kMaxHostTextBytes &&
      std::find(body.begin(), body.end(), 0) == body.end()) {
    r.host.assign(body.begin(), body.end());
    return r;
  }
  return std::nullopt;
}

LookupMessage EncodeReverseAnswer(uint32_t id, Ipv4 addr, const std::optional<std::string>& name) {
  LookupMessage m = header(kReverseAnswer, id, 4 + kMaxNameBytes);
  append(m, addr.octets);
  if (name && !name->empty() && name->size() <= kMaxNameBytes &&
      name->find('\0') == std::string::npos) {
    append(m, *name);
  }
  return m;
}

LookupMessage EncodeForwardAnswer(uint32_t id, const std::vector<std::string>& addrs) {
  LookupMessage m = header(kForwardAddresses, id, kMaxLookupMessageBytes - kHeaderBytes);
  size_t count = 0;
  for (const std::string& a : addrs) {
    if (count == kMaxAddresses) break;
    if (a.empty() || a.size() > kMaxAddressTextBytes ||
        !std::all_of(a.begin(), a.end(), [](char c) { return isAddressChar(c); })) {
      continue;
    }
    m.push_back(static_cast<uint8_t>(a.size()));
    append(m, a);
    ++count;
  }
  // A lookup that gave nothing the message can carry failed, as far as the tracer can tell.
  if (count == 0) return EncodeForwardError(id, "no such host");
  return m;
}

LookupMessage EncodeForwardError(uint32_t id, const std::string& reason) {
  LookupMessage m = header(kForwardError, id, kMaxReasonBytes);
  const std::string_view r = std::string_view(reason).substr(0, kMaxReasonBytes);
  for (char c : r)
    m.push_back(isPrintable(static_cast<uint8_t>(c)) ? static_cast<uint8_t>(c) : '?');
  if (r.empty()) m.push_back('?');
  return m;
}

std::optional<uint32_t> AnswerId(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderBytes) return std::nullopt;
  if (msg[0] != kReverseAnswer && msg[0] != kForwardAddresses && msg[0] != kForwardError) {
    return std::nullopt;
  }
  return idOf(msg);
}

std::vector<std::string> DecodeReverseAnswer(std::span<const uint8_t> msg, Ipv4 asked) {
  if (msg.size() < kHeaderBytes + 4 || msg[0] != kReverseAnswer) return {};
  if (!std::equal(asked.octets.begin(), asked.octets.end(), msg.begin() + kHeaderBytes)) return {};
  const std::span<const uint8_t> name = msg.subspan(kHeaderBytes + 4);
  if (name.empty() || name.size() > kMaxNameBytes) return {};
  if (std::find(name.begin(), name.end(), 0) != name.end()) return {};
  return {std::string(name.begin(), name.end())};
}

Result<std::vector<std::string>> DecodeForwardAnswer(std::span<const uint8_t> msg,
                                                     const std::string& host) {
  if (msg.size() <= kHeaderBytes) return LookupError(host, kNoAnswer);
  const std::span<const uint8_t> body = msg.subspan(kHeaderBytes);
  if (msg[0] == kForwardError) {
    if (body.size() > kMaxReasonBytes || !std::all_of(body.begin(), body.end(), isPrintable)) {
      return LookupError(host, kNoAnswer);
    }
    return LookupError(host, std::string(body.begin(), body.end()));
  }
  if (msg[0] != kForwardAddresses) return LookupError(host, kNoAnswer);
  std::vector<std::string> addrs;
  for (size_t at = 0; at < body.size();) {
    const size_t len = body[at++];
    if (len == 0 || len > kMaxAddressTextBytes || len > body.size() - at ||
        addrs.size() == kMaxAddresses) {
      return LookupError(host, kNoAnswer);
    }
    const std::span<const uint8_t> text = body.subspan(at, len);
    if (!std::all_of(text.begin(), text.end(), isAddressChar)) return LookupError(host, kNoAnswer);
    addrs.emplace_back(text.begin(), text.end());
    at += len;
  }
  return addrs;
}

}  // namespace pathgauge
