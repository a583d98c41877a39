// Internal to the Windows platform code: the calls of the ICMP helper API that the socket makes,
// behind an interface, so that tests can play the API's part with made-up completions.
#pragma once

// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <memory>

#include "platform/probe_socket.h"

namespace pathgauge {

class IcmpApi {
 public:
  virtual ~IcmpApi() = default;
  // IcmpSendEcho2 with `event` and no APC routine; `lastError` gets the call's last error where
  // it returns 0, and ERROR_SUCCESS otherwise.
  virtual DWORD SendEcho(HANDLE event, IPAddr to, void* data, WORD size,
                         IP_OPTION_INFORMATION* options, void* reply, DWORD replySize,
                         DWORD timeoutMs, DWORD* lastError) = 0;
  // IcmpParseReplies on a completed buffer; `lastError` gets the last error it leaves, 0 for
  // none.
  virtual DWORD ParseReplies(void* reply, DWORD replySize, DWORD* lastError) = 0;
};

// The system's API on the handle of IcmpCreateFile, which it closes.
std::unique_ptr<IcmpApi> NewSystemIcmpApi(HANDLE icmp);

// The socket over `api`.
std::unique_ptr<ProbeSocket> NewIcmpApiSocket(std::unique_ptr<IcmpApi> api,
                                              const ProbeSocketSettings& settings);

}  // namespace pathgauge
