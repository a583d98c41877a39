#!/usr/bin/env bash
# Reads the built binary: a position-independent executable with full RELRO (a GNU_RELRO segment
# and bind-now), and, unless it is a sanitizer build, the stack protector and _FORTIFY_SOURCE's
# checked functions; the C++ runtime a shared library unless the build links it in on purpose
# (PG_STATIC_CXX_RUNTIME), so that the system's security updates of it reach the program. Where
# lintian is installed, the Debian package is built and lintian --pedantic must report no
# hardening tag.
#
# Usage: bash hardening_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --tools readelf -- "$@"
build=$(dirname "$bin")
sanitized=$(sed -n 's/^PG_SANITIZE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
fuzz=$(sed -n 's/^PG_FUZZ:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)
static_cxx=$(sed -n 's/^PG_STATIC_CXX_RUNTIME:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)

header=$(readelf -h "$bin") || exit 1
dynamic=$(readelf -d "$bin")
segments=$(readelf -lW "$bin")
symbols=$(readelf --dyn-syms -W "$bin")

{ grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic"; } ||
  pg_fail "not a position-independent executable"
grep -q GNU_RELRO <<<"$segments" || pg_fail "no GNU_RELRO segment"
grep -qE 'FLAGS\) +.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || pg_fail "not linked with -z now"
if [[ $static_cxx != ON ]]; then
  grep -q 'NEEDED.*\[libstdc++\.so' <<<"$dynamic" || pg_fail "libstdc++ is linked in, not NEEDED"
fi
if [[ -z $sanitized && $fuzz != ON ]]; then
  grep -q ' __stack_chk_fail' <<<"$symbols" || pg_fail "no stack protector (__stack_chk_fail)"
  grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || pg_fail "no _FORTIFY_SOURCE checked function"
else
  echo "sanitizer or fuzz build: only PIE and full RELRO are checked"
fi

# The package, as lintian sees it.
if [[ -z $sanitized && -f $build/CPackConfig.cmake ]]; then
  if ! command -v lintian >/dev/null || ! command -v cpack >/dev/null; then
    pg_skip "lintian or cpack is not installed: the package is not checked"
  fi
  out=$(mktemp -d /tmp/pg-hardening.XXXXXX) || exit 1
  pg_at_exit "rm -rf '$out'"
  (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
    pg_fail "cpack failed: $(tail -n 5 "$out/cpack.log")"
  }
  deb=$(find "$out" -maxdepth 1 -name '*.deb' | head -n 1)
  if [[ -n $deb ]]; then
    tags=$(lintian --pedantic --no-cfg "$deb" 2>&1 | grep -i hardening)
    [[ -z $tags ]] || pg_fail "lintian reports: $tags"
  else
    pg_fail "cpack made no package"
  fi
fi

pg_test_end
