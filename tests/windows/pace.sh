#!/usr/bin/env bash
# Measures the pause between probes of one round of the Windows program under wine, on the wire:
# the target drops Echo Requests, so every round sends all 30, and a capture with kernel
# timestamps on the client's link gives each request's instant. Prints the spacing of requests
# that follow each other in a round (time-to-live one higher): median, 10th and 90th percentile,
# mean and largest, in ms. A measurement, run by hand; it checks nothing.
#
# Usage: WINEPREFIX=<prefix> bash pace.sh <pathgauge.exe> <pg_wire_capture> [seconds]. No
# wineserver of that prefix may run (see path_test.sh).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --file --root "ip sysctl ping nft wine wineserver" --work wine-pace -- "$@"
exe=$bin
capture=${2:?usage: pace.sh <pathgauge.exe> <pg_wire_capture> [seconds]}
seconds=${3:-15}
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || pg_skip "WINEPREFIX names no wine prefix"
export WINEDEBUG=-all
pg_test_net
ip netns exec "$PG_NS_CLIENT" wineserver -p || exit 1
pg_at_exit "wineserver -k; wineserver -w"
pg_wire_setup "$work" "$capture"
ip netns exec "$PG_NS_TARGET" nft -f - <<'EOF' || exit 1
table ip pg_drop {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request drop
  }
}
EOF

pg_wire_start pace || exit 1
env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" wine "$exe" -i 200 -t 1000 \
  "$PG_IP_TARGET" >"$work/out" 2>"$work/err" </dev/null &
child=$!
sleep "$seconds"
pg_interrupt "$child"
child=
pg_wire_stop

awk '$1 == "probe" { print $5, $2 }' "$work/pace.wire" | sort -n |
  awk 'NR > 1 && $2 == ttl + 1 { print ($1 - t) * 1000 } { t = $1; ttl = $2 }' | sort -n |
  awk '{ v[NR] = $1; s += $1 }
    END {
      if (NR == 0) { print "no spacing measured"; exit 1 }
      printf "pause between probes, ms (%d gaps): median %.3f, p10 %.3f, p90 %.3f, mean %.3f, max %.3f\n",
        NR, v[int(NR / 2) + 1], v[int(NR / 10) + 1], v[int(NR * 9 / 10) + 1], s / NR, v[NR]
    }'
