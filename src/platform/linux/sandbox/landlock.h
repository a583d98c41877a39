// Filesystem, network and scope limits from Landlock, as far as the running kernel has them.
#pragma once

#include "util/result.h"

namespace pathgauge {

// Leaves the process no filesystem right but reading the resolver's files (hosts, nsswitch.conf,
// host.conf, gai.conf, and the folder of resolv.conf, which is often replaced by rename); TCP only
// to connect to port 53 and never to bind (ABI 4 on); no signal to and no abstract socket of a
// process outside the domain (ABI 6 on). Needs no_new_privs. Fails only when the kernel has
// Landlock and refuses a step of it; a kernel without Landlock is no error.
Result<void> ApplyLandlock();

}  // namespace pathgauge
