#include "platform/console.h"

namespace pathgauge {

// A terminal takes the escape sequences and UTF-8 as they are, and stdio adds no CR.
struct ConsoleSession::Saved {};

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

}  // namespace pathgauge
