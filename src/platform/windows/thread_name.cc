// SetThreadDescription comes with Windows 10 1607; the toolchain's headers may lack it, so it is
// looked up where it lives.
#include <windows.h>

#include <string>

#include "platform/process.h"

namespace pathgauge {

void NameThisThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names
  (void)set(GetCurrentThread(), wide.c_str());
}

}  // namespace pathgauge
