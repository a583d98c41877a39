#!/usr/bin/env bash
# The confinement tests again, on another kernel than this machine's: inside a VM booted by
# run_in_vm.sh, against a release build, through that build's own CTest entries. What the
# confinement holds to depends on the kernel (Landlock's ABI above all: Debian 12's 6.1 has 2,
# with no network rule), so the tests that check it run where users run the program. The log
# shows the kernel, its Landlock ABI and its security modules first.
#
#   bash tests/vm/confinement_test.sh debian12 build    the kernel's name, the release build
#
# Exit 0 passed, 1 failed, 77 skipped (the VM cannot be had here; under CI=true it fails). The
# kernel is kept in BUILD/vm/ for the next run (see run_in_vm.sh).
set -uo pipefail

# The tests run inside, by CTest name; a name stands for every case below it too
# (platform.DropPrivileges is each of its cases). hardening_test is not among them: it reads
# the binary's ELF headers, which no kernel changes.
tests=(
  platform.DropPrivileges       # the drop and the filter in process, every way of starting
  integration.confined_run_test # the confined program in a real terminal, stopped and continued
  integration.privilege_test    # every thread's rights, in the four starts
  integration.lookup_helper_test # the helper's life: killed, its tracer killed, a stop mid-lookup
  # HERE: each new test of the confinement or of an attack on it, by its CTest name, one a line.
  # Not intrusion_test: its gdb calls, some hundred, take the emulated machine over ten minutes;
  # the same attacks in process are platform.DropPrivileges's tables, which run here.
)

# A shorter run of confined_run_test than on the machine: the point here is the filter and the
# domain on this kernel, which the first seconds and the stop already exercise.
export PG_CONFINED_SECONDS=${PG_CONFINED_SECONDS:-20}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

regex=
for t in "${tests[@]}"; do
  regex+="${regex:+|}${t//./\\.}"
done
regex="^($regex)(\$|\\.)"

if [[ ${1:-} == --inside ]]; then
  build=$2
  abi=$(perl -e '$v = syscall(444, 0, 0, 1); print $v < 0 ? "none ($!)" : $v')
  echo "=== in the VM: Linux $(uname -r) ($(uname -v)), Landlock ABI $abi," \
    "security modules $(cat /sys/kernel/security/lsm 2>/dev/null || echo unknown)"
  exec ctest --test-dir "$build" -R "$regex" --output-on-failure --no-tests=error
fi

kernel=${1:-}
build=${2:-}
[[ -n $kernel && -n $build ]] || {
  echo "usage: confinement_test.sh KERNEL BUILD_DIR"
  exit 1
}
build=$(cd "$build" && pwd) || exit 1
[[ -f $build/CTestTestfile.cmake ]] || {
  echo "FAIL: $build is no build with tests (cmake --workflow --preset release makes one)"
  exit 1
}
# Every name must find a test: a renamed or misspelt one would otherwise just not run.
for t in "${tests[@]}"; do
  n=$(ctest --test-dir "$build" -N -R "^${t//./\\.}(\$|\\.)" | sed -n 's/^Total Tests: //p')
  ((${n:-0} > 0)) || {
    echo "FAIL: no test in $build is named $t"
    exit 1
  }
done

bash "$here/run_in_vm.sh" --cache "$build/vm" "$kernel" \
  bash "$here/confinement_test.sh" --inside "$build"
status=$?
case $status in
  0) echo "confinement_test on $kernel: ok" ;;
  77) ;;
  *) echo "confinement_test on $kernel: FAILED (exit status $status)" ;;
esac
exit "$status"
