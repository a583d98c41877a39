// Internal to the Windows platform code: the system's own text for an error code.
#pragma once

#include <string>

namespace pathgauge {

// The message the system has for `code` (a Win32 or Winsock error), in UTF-8, without the line
// break at its end; "error <code>" where the system has none.
std::string SystemErrorText(unsigned long code);

}  // namespace pathgauge
