// Standard output as the screen: a frame leaves in one write, and the terminal is set up for it.
#pragma once

#include <memory>
#include <string_view>

namespace pathgauge {

// Writes `bytes` to standard output with as few system calls as the system allows (one, unless
// it takes only part), past any buffering or text translation of the C library. False when a
// write fails.
bool WriteStdout(std::string_view bytes);

// The terminal set up for the screen while it lives, given back as it was when it is destroyed.
// On Windows: escape sequences interpreted and UTF-8 output on a console; binary output (no CR
// added) when standard output is a file or a pipe. Nothing to do on Linux.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace pathgauge
