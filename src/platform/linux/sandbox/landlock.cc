// The kernel's Landlock interface, declared here: Debian 12's headers stop at ABI 2, and the
// layouts below are fixed kernel ABI.
#include "platform/linux/sandbox/landlock.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"
#include "platform/privileges.h"

namespace pathgauge {
namespace {

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // ABI 4 on
  uint64_t scoped;            // ABI 6 on
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

struct NetPortAttr {
  uint64_t allowedAccess;
  uint64_t port;
};

constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

constexpr uint64_t kFsReadFile = 1ull << 2;
// Every filesystem right each ABI knows: 1 has bits 0 to 12, 2 adds REFER, 3 TRUNCATE, 5
// IOCTL_DEV, 9 RESOLVE_UNIX (connecting to a named AF_UNIX socket).
uint64_t fsRights(int abi) {
  uint64_t all = (1ull << 13) - 1;
  if (abi >= 2) all |= 1ull << 13;
  if (abi >= 3) all |= 1ull << 14;
  if (abi >= 5) all |= 1ull << 15;
  if (abi >= 9) all |= 1ull << 16;
  return all;
}
constexpr uint64_t kNetBindTcp = 1ull << 0;
constexpr uint64_t kNetConnectTcp = 1ull << 1;
// ABI 10: connecting a UDP socket and sending to an address of one's choice. Binding (which the
// kernel also checks when it picks a source port) stays unhandled: it reaches no one.
constexpr uint64_t kNetConnectSendUdp = 1ull << 3;
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

// The files the C library's resolver reads.
constexpr const char* kResolverFiles[] = {"/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf",
                                          "/etc/gai.conf", "/etc/resolv.conf"};
// Folders that hold nothing but a name service's own state, whose resolv.conf is replaced by
// rename: there the folder is granted, so that the new file stays readable.
constexpr const char* kResolverFolders[] = {"/run/systemd/resolve", "/run/resolvconf"};

// What reading `path` needs: the file its links lead to now, or that file's folder where it is
// one of kResolverFolders. Empty where the path leads nowhere.
std::string grantFor(const char* path) {
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) return "";
  // Not const, so that the returns move them.
  std::string file = real;
  std::string folder = file.substr(0, file.rfind('/'));
  for (const char* f : kResolverFolders) {
    if (folder == f) return folder;
  }
  return file;
}

// Grants reading the file `path`, or the files below the folder `path`.
Result<void> allowRead(int ruleset, const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return Ok();  // gone since it was resolved: nothing to read
  PathBeneathAttr rule{kFsReadFile, fd.get()};
  if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return ErrnoError("landlock rule for " + path, errno);
  }
  return Ok();
}

}  // namespace

Result<void> ApplyLandlock(LandlockGrants grants) {
  const bool resolver = grants == LandlockGrants::kResolver;
  const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  // ENOSYS: no Landlock in this kernel; EOPNOTSUPP: built in but switched off.
  if (version < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return Ok();
    return ErrnoError("landlock version", errno);
  }
  const int abi = static_cast<int>(version);

  RulesetAttr attr{};
  attr.handledAccessFs = fsRights(abi);
  size_t attrSize = sizeof attr.handledAccessFs;
  // Both kinds of the name servers' port 53: TCP for long answers, UDP from ABI 10.
  uint64_t dnsRights = 0;
  if (abi >= 4) {
    const uint64_t udp = abi >= 10 ? kNetConnectSendUdp : 0;
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp | udp;
    if (resolver) dnsRights = kNetConnectTcp | udp;
    attrSize = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attrSize = sizeof attr;
  }
  UniqueFd ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attrSize, uint32_t{0})));
  if (!ruleset.valid()) return ErrnoError("landlock ruleset", errno);

  for (const char* path : kResolverFiles) {
    if (!resolver) break;
    const std::string grant = grantFor(path);
    if (grant.empty()) continue;
    Result<void> r = allowRead(ruleset.get(), grant);
    if (!r.ok()) return r.error();
  }
  if (dnsRights != 0) {
    NetPortAttr dns{dnsRights, 53};
    if (syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &dns, 0) != 0) {
      return ErrnoError("landlock rule for port 53", errno);
    }
  }
  if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return ErrnoError("landlock restrict", errno);
  }
  return Ok();
}

bool ResolverConfigReadable() {
  // Not blocking: whatever the file has become, the question is only whether it opens.
  const int fd = open("/etc/resolv.conf", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno != EACCES;
}

}  // namespace pathgauge
