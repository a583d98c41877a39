/*
 * Calls CloseInheritedDescriptors first and, if that fails, prints one error line and exits with
 * 1; otherwise Run's return value becomes the exit status.
 */
#include <cstdio>
#include <string>

#include "main/run.h"
#include "platform/privileges.h"
#include "util/result.h"

int main(int argc, char** argv) {
  // Before the first descriptor is opened.
  pathgauge::Result<void> fds = pathgauge::CloseInheritedDescriptors();
  if (!fds.ok()) {
    const std::string line = "Error: " + fds.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return pathgauge::Run(argc, argv);
}
