// The screen's way out: standard output, written as raw bytes without the C library's buffering,
// so that a frame leaves in one write and nothing is left in a buffer that an exit would flush.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pathgauge {

// Writes all of `bytes` to standard output, in one call when the output takes it so; a partial
// write or an interrupted call continues with the rest. Blocks while the output has no room.
// Returns false on an error (a closed pipe, say), and the rest is dropped. A Windows console
// gets the text as UTF-16 with a CR before each LF; anything else, the bytes as they are.
bool WriteStdout(std::string_view bytes);

// Writes all of `text` (UTF-8) to standard error, errors ignored: there is nowhere left to
// report them. A Windows console takes it as WriteStdout gives it one, so that it shows right
// in any code page.
void WriteStderr(std::string_view text);

// The terminal set up for the screen while it lives, or until Restore(), given back as it was.
// On Windows: escape sequences interpreted and the line break at the last column deferred on a
// console (whose code page stays as it is: the text reaches it as UTF-16), and Ctrl+C taken as a
// signal, not as a key; binary output (no CR added) when standard output is a file or a pipe.
// Nothing to do on Linux.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Gives the terminal back now, for a process that ends without running destructors; once.
  void Restore();

  // Why the terminal cannot show the screen (a console that does not interpret escape
  // sequences); empty where it can. The terminal is then as it was.
  const std::string& Failure() const { return failure_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::string failure_;
};

}  // namespace pathgauge
