#include "platform/console.h"

namespace pathgauge {

// A terminal takes the escape sequences and UTF-8 as they are, and the screen bypasses stdio.
struct ConsoleSession::Saved {};

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;
void ConsoleSession::Restore() {}

}  // namespace pathgauge
