// The screen's way out: standard output, written as raw bytes without the C library's buffering,
// so that a frame leaves in one write and nothing is left in a buffer that an exit would flush.
#pragma once

#include <memory>
#include <string_view>

namespace pathgauge {

// Writes all of `bytes` to standard output, in one call when the output takes it so; a partial
// write or an interrupted call continues with the rest. Blocks while the output has no room.
// Returns false on an error (a closed pipe, say), and the rest is dropped.
bool WriteStdout(std::string_view bytes);

// The terminal set up for the screen while it lives, or until Restore(), given back as it was.
// On Windows: escape sequences interpreted and UTF-8 output on a console; binary output (no CR
// added) when standard output is a file or a pipe. Nothing to do on Linux.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Gives the terminal back now, for a process that ends without running destructors; once.
  void Restore();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace pathgauge
