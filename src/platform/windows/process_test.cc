#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "testing/cannot_run.h"

namespace pathgauge {
namespace {

// wmain's arguments reach the program as UTF-8, the program's name first.
TEST(Utf8Arguments, EachArgumentConverted) {
  wchar_t name[] = L"pathgauge.exe", opt[] = L"-m", target[] = L"ziel-\u00fc-\u03b4";
  wchar_t* argv[] = {name, opt, target, nullptr};
  EXPECT_EQ(Utf8Arguments(3, argv),
            (std::vector<std::string>{"pathgauge.exe", "-m", "ziel-\xc3\xbc-\xce\xb4"}));
  EXPECT_TRUE(Utf8Arguments(0, argv + 3).empty());
}

// The name is found where the system keeps the call, and reads back as it was given.
TEST(NameThisThread, TheSystemReadsItBack) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"KernelBase.dll"), "GetThreadDescription")));
  if (get == nullptr) PG_CANNOT_RUN("no GetThreadDescription in KernelBase.dll");
  NameThisThread("pg-test");
  PWSTR got = nullptr;
  ASSERT_TRUE(SUCCEEDED(get(GetCurrentThread(), &got)));
  EXPECT_EQ(std::wstring(got), L"pg-test");
  LocalFree(got);
}

}  // namespace
}  // namespace pathgauge
