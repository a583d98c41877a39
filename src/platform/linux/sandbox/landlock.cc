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
// IOCTL_DEV.
uint64_t fsRights(int abi) {
  uint64_t all = (1ull << 13) - 1;
  if (abi >= 2) all |= 1ull << 13;
  if (abi >= 3) all |= 1ull << 14;
  if (abi >= 5) all |= 1ull << 15;
  return all;
}
constexpr uint64_t kNetBindTcp = 1ull << 0;
constexpr uint64_t kNetConnectTcp = 1ull << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

// The files the C library's resolver reads. resolv.conf is granted by its folder.
constexpr const char* kResolverFiles[] = {"/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf",
                                          "/etc/gai.conf"};
constexpr char kResolvConf[] = "/etc/resolv.conf";

// Grants reading files at or below `path`; a missing path is skipped.
Result<void> allowRead(int ruleset, const char* path) {
  UniqueFd fd(open(path, O_PATH | O_CLOEXEC));
  if (!fd.valid()) return Ok();
  PathBeneathAttr rule{kFsReadFile, fd.get()};
  if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return ErrnoError(std::string("landlock rule for ") + path, errno);
  }
  return Ok();
}

// The folder that holds resolv.conf's real file, wherever its links lead.
std::string resolvConfFolder() {
  char real[PATH_MAX];
  if (realpath(kResolvConf, real) == nullptr) return "/etc";
  std::string path = real;
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Result<void> ApplyLandlock() {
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
  if (abi >= 4) {
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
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
    Result<void> r = allowRead(ruleset.get(), path);
    if (!r.ok()) return r.error();
  }
  Result<void> r = allowRead(ruleset.get(), resolvConfFolder().c_str());
  if (!r.ok()) return r.error();
  if (abi >= 4) {
    NetPortAttr dns{kNetConnectTcp, 53};  // the resolver's TCP fallback for long answers
    if (syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &dns, 0) != 0) {
      return ErrnoError("landlock rule for TCP port 53", errno);
    }
  }
  if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return ErrnoError("landlock restrict", errno);
  }
  return Ok();
}

}  // namespace pathgauge
