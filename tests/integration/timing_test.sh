#!/usr/bin/env bash
# Holds the round-trip times on the screen against the wire: traces the three-hop network of
# namespaces with fast probing while a packet capture with kernel timestamps on the client's link
# times the same probes, then compares every hop's Avg, Best and Wrst, Snt and Rcv on the last
# frame with the capture's figures (the bounds are in wire.sh). Four runs: raw socket as root and
# datagram socket as an ordinary user, each on a quiet machine and with a busy loop on every core.
# Two more on the raw socket while the process's own view of the wall clock runs 0.5% and 8% fast
# (faketime; the monotonic clock stays true), as a wall clock does that is set again and again in
# small steps: the kernel stamps probes and answers alike on its own wall clock, so the times must
# not move. The machine's own clock is never touched. The table of screen and wire figures is
# printed for every run, passed or failed.
#
# Usage: bash timing_test.sh <path to pathgauge>. pg_wire_capture must lie next to it, or in
# PG_TOOLS_DIR. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

bin=${1:?usage: timing_test.sh <path to pathgauge>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=${PG_TOOLS_DIR:-$(dirname "$bin")}
capture_bin=$tools/pg_wire_capture

# shellcheck source=tests/lib/netns.sh
source "$here/../lib/netns.sh"
# shellcheck source=tests/lib/screen.sh
source "$here/../lib/screen.sh"
# shellcheck source=tests/lib/wire.sh
source "$here/../lib/wire.sh"

pg_require ip setpriv sysctl ping awk nproc
[[ -x $bin ]] || {
  echo "FAIL: $bin is not an executable"
  exit 1
}
[[ -x $capture_bin ]] || pg_skip "no pg_wire_capture in $tools (build the pg_wire_capture target)"
faketime_lib=
for f in /usr/lib/*/faketime/libfaketime.so.1; do
  [[ -f $f ]] && faketime_lib=$f && break
done

work=$(mktemp -d /tmp/pg-timing.XXXXXX) || exit 1
pg_at_exit "rm -rf '$work'"
pg_net_up || {
  echo "FAIL: could not build the namespace network"
  exit 1
}
pg_wire_setup "$work" "$capture_bin"
pg_copy_for_user "$bin" "$work" || exit 1
user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

# 3.5 s of rounds 50 ms apart (about 60 ms with the 3 ms pauses): some 55 probes per hop.
seconds=${PG_TIMING_SECONDS:-3.5}

failed=0
# run NAME quiet|busy [PREFIX...]: one traced run under the capture, then the comparison.
run() {
  local name=$1 load=$2
  shift 2
  pg_wire_trace "$name" "$load" "$seconds" "$work/bin/pathgauge" "$@" || failed=1
  pg_wire_compare "$name" timing || failed=1
}

run raw-quiet quiet
run raw-busy busy
run dgram-quiet quiet "${user[@]}"
run dgram-busy busy "${user[@]}"
if [[ -z $faketime_lib ]]; then
  # The four runs above stand; these two cannot run.
  echo "no libfaketime.so.1 (Debian package faketime): the runs with a fast wall clock are skipped"
  [[ ${CI:-} == true ]] && failed=1
else
  for rate in 1.005 1.08; do
    run "raw-wall-x$rate" quiet env LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$rate" \
      DONT_FAKE_MONOTONIC=1
  done
fi

if [[ $failed -ne 0 ]]; then
  echo "timing_test: FAILED"
  exit 1
fi
echo "timing_test: ok"
