// SetThreadDescription comes with Windows 10 1607, where it is in KernelBase.dll alone, reached at
// run time; kernel32.dll has it from 1709 on. The toolchain's headers may lack it, so it is looked
// up where it lives.
#include <windows.h>

#include <string>

#include "platform/process.h"

namespace pathgauge {
namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription findSetDescription() {
  for (const wchar_t* dll : {L"kernel32.dll", L"KernelBase.dll"}) {
    HMODULE module = GetModuleHandleW(dll);  // both are in every process
    if (module == nullptr) continue;
    if (FARPROC f = GetProcAddress(module, "SetThreadDescription")) {
      return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(f));
    }
  }
  return nullptr;
}

}  // namespace

void NameThisThread(const char* name) {
  static const SetDescription set = findSetDescription();
  if (set == nullptr) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names
  (void)set(GetCurrentThread(), wide.c_str());
}

}  // namespace pathgauge
