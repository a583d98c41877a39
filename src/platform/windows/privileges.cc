#include "platform/privileges.h"

namespace pathgauge {

// Nothing to give up: the ICMP helper API needs no right beyond the user's own, and the process
// holds no set-user-ID or capability kind of right that could outlive the socket's opening.
Result<void> DropPrivileges() { return Ok(); }

// A Windows process inherits only the handles its parent marked for it, and nothing here confines
// the files it reads.
Result<void> CloseInheritedDescriptors() { return Ok(); }
bool ResolverConfigReadable() { return true; }
// Lookups run in the process itself.
void EndLookupHelper(Duration) {}

}  // namespace pathgauge
