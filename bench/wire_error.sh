#!/usr/bin/env bash
# The error of the screen's round-trip figures against the wire: traces the three-hop namespace
# network with fast probing under a capture with kernel timestamps on the client's link, over a
# raw socket as root and a datagram socket as an ordinary user, each on a quiet machine and with
# a busy loop on every core, and prints per hop the screen's Avg − the wire's mean, Wrst − worst
# and Best − best for the same probes (the table of wire.sh), then the extremes of each situation.
#
#   sudo bash bench/wire_error.sh <path to pathgauge>
#
# pg_wire_capture must lie next to the binary, or in PG_TOOLS_DIR. Environment: PG_SECONDS
# (length of each run, default 5), PG_RUNS (runs of each situation, default 1).
set -uo pipefail

bin=${1:?usage: wire_error.sh <path to pathgauge>}
seconds=${PG_SECONDS:-5}
runs=${PG_RUNS:-1}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
capture_bin=${PG_TOOLS_DIR:-$(dirname "$bin")}/pg_wire_capture
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)"; exit 1; }
[[ -x $capture_bin ]] || { echo "no pg_wire_capture at $capture_bin"; exit 1; }
for tool in ip setpriv ping awk nproc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

# shellcheck source=tests/lib/harness.sh
source "$here/../tests/lib/harness.sh"

work=$(mktemp -d /tmp/pg-wire.XXXXXX) || exit 1
pg_at_exit "rm -rf '$work'"
pg_test_net
pg_wire_setup "$work" "$capture_bin"
pg_copy_for_user "$bin" "$work" || exit 1
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

echo "pathgauge -i 50 -t 1000 for ${seconds} s a run, $runs run(s) a situation, $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg) before the first"
summary=()
for situation in raw-quiet raw-busy dgram-quiet dgram-busy; do
  prefix=()
  [[ $situation == dgram-* ]] && prefix=("${pg_as_user[@]}")
  for ((r = 1; r <= runs; r++)); do
    name=$situation
    ((runs > 1)) && name+=-$r
    pg_wire_trace "$name" "${situation#*-}" "$seconds" "$work/bin/pathgauge" "${prefix[@]}"
    pg_wire_compare "$name" timing >"$work/$name.table"
    cat "$work/$name.table"
    # hop rows of the table: hop, Snt, Rcv, then Avg, mean, error; Best, best, error; Wrst...
    summary+=("$(awk -v s="$name" '$1 ~ /^[0-9]+$/ && NF == 13 {
        a = $6 < 0 ? -$6 : $6; if (a > ma) ma = a
        if (n++ == 0 || $9 < mb) mb = $9
        if (n == 1 || $12 > mw) mw = $12
      } END { printf "%-16s %+9.3f %+9.3f %+9.3f", s, ma, mb, mw }' "$work/$name.table")")
  done
done
echo
printf '%-16s %9s %9s %9s\n' situation "|Avg-mean|" "Best-best" "Wrst-worst"
printf '%-16s %9s %9s %9s\n' "" "max" "min" "max"
printf '%s\n' "${summary[@]}"
echo "bounds: |Avg - mean| <= 0.15, Best - best >= -0.1, Wrst - worst <= 0.55 (ms)"
