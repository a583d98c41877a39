#include "platform/process.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace pathgauge {

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

// Not ExitProcess (which _Exit ends in): it runs every DLL's detach routine while the other
// threads are stopped wherever they were, and one of them may be inside Winsock (a reverse
// lookup) or the ICMP helper API holding a lock such a routine needs; the process would hang
// instead of ending. TerminateProcess ends it without calling into any DLL. The caller has
// written its last line and given the console back; writes to a console, a file or a pipe are
// done once their call has returned, so nothing is lost.
[[noreturn]] void EndProcess(int status) {
  if (TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status))) {
    for (;;) Sleep(INFINITE);  // the call may return while the end is under way
  }
  std::_Exit(status);
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.push_back(Utf8FromWide(argv[i]));
  return args;
}

}  // namespace pathgauge
