// Filesystem, network and scope limits from Landlock, as far as the running kernel has them.
#pragma once

#include "util/result.h"

namespace pathgauge {

enum class LandlockGrants {
  kResolver,  // the lookup helper: the resolver's files and port 53
  kNothing,   // the tracer process: no file, no port
};

// Leaves the process no filesystem right but, with kResolver, reading the resolver's files (hosts,
// nsswitch.conf, host.conf, gai.conf, resolv.conf), each as the file its links lead to at this
// call, or as the folder where that folder holds only a name service's state
// (/run/systemd/resolve); no connecting to a named AF_UNIX socket (ABI 9 on); TCP only to connect
// to port 53 with kResolver, and never to bind (ABI 4 on); UDP only to port 53 with kResolver (ABI
// 10 on); no signal to and no abstract socket of a process outside the domain (ABI 6 on). Needs
// no_new_privs. Fails only when the kernel has Landlock and refuses a step of it; a kernel without
// Landlock is no error.
//
// A file replaced later (by rename, or a link pointed elsewhere) is a new file and cannot be
// read: see ResolverConfigReadable.
Result<void> ApplyLandlock(LandlockGrants grants);

}  // namespace pathgauge
