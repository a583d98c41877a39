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

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip setpriv sysctl ping awk nproc" --helper pg_wire_capture \
  --work timing --net -- "$@"
pg_wire_setup "$work" "$tools/pg_wire_capture"
pg_copy_for_user "$bin" "$work" || exit 1
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

# 3.5 s of rounds 50 ms apart (about 60 ms with the 3 ms pauses): some 55 probes per hop.
seconds=${PG_TIMING_SECONDS:-3.5}

# run NAME quiet|busy [PREFIX...]: one traced run under the capture, then the comparison.
run() {
  local name=$1 load=$2
  shift 2
  pg_wire_trace "$name" "$load" "$seconds" "$work/bin/pathgauge" "$@" || pg_failed_above
  pg_wire_compare "$name" timing || pg_failed_above
}

run raw-quiet quiet
run raw-busy busy
run dgram-quiet quiet "${pg_as_user[@]}"
run dgram-busy busy "${pg_as_user[@]}"

faketime_lib=
for f in /usr/lib/*/faketime/libfaketime.so.1; do
  [[ -f $f ]] && faketime_lib=$f && break
done
if [[ -z $faketime_lib ]]; then
  # The four runs above stand; these two cannot run, and under CI that is a failure.
  echo "no libfaketime.so.1 (Debian package faketime): the runs with a fast wall clock are skipped"
  [[ ${CI:-} == true ]] && pg_fail "faketime is missing"
else
  for rate in 1.005 1.08; do
    run "raw-wall-x$rate" quiet env LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$rate" \
      DONT_FAKE_MONOTONIC=1
  done
fi

pg_test_end
