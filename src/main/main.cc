#include <cstdio>
#include <string>
#include <vector>

#include "main/run.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "util/result.h"

namespace {

int start(int argc, char** argv) {
  // Before the first descriptor is opened.
  pathgauge::Result<void> fds = pathgauge::CloseInheritedDescriptors();
  if (!fds.ok()) {
    const std::string line = "Error: " + fds.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return pathgauge::Run(argc, argv);
}

}  // namespace

#ifdef _WIN32
// Windows hands wmain() the command line in UTF-16; main()'s argv would hold it in the ANSI code
// page, which is UTF-8 only where the manifest's activeCodePage is honoured (Windows 10 1903 and
// later). Converted here once, it reaches the rest of the program as UTF-8, as on Linux.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = pathgauge::Utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return start(static_cast<int>(args.size()), pointers.data());
}
#else
int main(int argc, char** argv) { return start(argc, argv); }
#endif
