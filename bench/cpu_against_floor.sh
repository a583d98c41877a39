#!/usr/bin/env bash
# PathGauge's whole-process CPU against the floor prober's (pg_floor_prober, bench/floor_prober.cc:
# one thread, the same pace and frames, nothing else), both at the same time, each in a namespace
# network of its own, so that both meet the same load on a shared machine.
#
#   sudo bash bench/cpu_against_floor.sh <pathgauge> <pg_floor_prober> [scenario...]
#
# Scenarios (all four when none is named), each given to both programs alike:
#   defaults  no options, to the 3-hop target: 3 hops in use, 3 probes a second
#   silent    -m 30, the target drops the probes that reach it (hops 3 to 30 time out)
#   answered  -m 30, r2 answers hops 2 to 30 with Time Exceeded
#   fast      -i 0 to the 3-hop target: rounds back to back, a probe every 3 ms
#
# For each pair, over the same PG_SECONDS (default 20) after PG_WARMUP (default 3) seconds:
# CPU (the scheduler's count for every thread, /proc/PID/task/*/schedstat), the probes sent
# and the answers received (the kernel's ICMP counters of the program's own namespace) and the
# wake-ups (voluntary context switches of every thread). The ratio is PathGauge's CPU over the
# floor's; at `fast` it is CPU per probe. PG_PAIRS (default 3) pairs per scenario, then the
# median and range of the ratios.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${PG_SECONDS:-20}
warmup=${PG_WARMUP:-3}

# options SCENARIO: the command-line options and the network's shape of a scenario.
options() {
  case $1 in
    defaults) echo reached ;;
    silent) echo silent -m 30 ;;
    answered) echo answered -m 30 ;;
    fast) echo reached -i 0 ;;
    *) return 1 ;;
  esac
}

# measure SCENARIO AT BIN: one program in a network of its own, measured from the instant AT
# (seconds since the epoch) for PG_SECONDS; prints "CPU_US PROBES ANSWERS WAKEUPS".
measure() {
  # shellcheck source=tests/lib/netns.sh
  source "$here/../tests/lib/netns.sh"
  # shellcheck source=bench/lib.sh
  source "$here/lib.sh"
  local shape opts pid
  read -r shape opts <<<"$(options "$1")"
  pg_net_up >/dev/null || { echo "could not build the namespace network" >&2; exit 1; }
  pg_shape_net "$shape" || { echo "could not shape the network ($shape)" >&2; exit 1; }
  # shellcheck disable=SC2086 # the options split into words
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$3" $opts "$PG_IP_TARGET" \
    >/dev/null 2>&1 </dev/null &
  pid=$!
  pg_at_exit "kill -KILL $pid 2>/dev/null"
  sleep "$(awk -v at="$2" -v now="$EPOCHREALTIME" -v w="$warmup" \
    'BEGIN { d = at - now; print (d > w ? d : w) }')"
  local c1 c2 s1 s2 a1 a2 w1 w2
  kill -0 "$pid" 2>/dev/null || { echo "$3 ended early" >&2; exit 1; }
  c1=$(pg_on_cpu "$pid") w1=$(pg_wakeups "$pid")
  read -r s1 a1 < <(pg_echoes "$pid")
  sleep "$seconds"
  c2=$(pg_on_cpu "$pid") w2=$(pg_wakeups "$pid")
  read -r s2 a2 < <(pg_echoes "$pid")
  pg_interrupt "$pid"
  echo "$((c2 - c1)) $((s2 - s1)) $((a2 - a1)) $((w2 - w1))"
}

if [[ ${1:-} == --one ]]; then
  shift
  measure "$@"
  exit
fi

usage="usage: cpu_against_floor.sh <pathgauge> <pg_floor_prober> [defaults|silent|answered|fast...]"
(($# >= 2)) || { echo "$usage"; exit 2; }
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)"; exit 1; }
for tool in ip nft awk sort; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
pg=$(realpath "$1") floor=$(realpath "$2")
shift 2
[[ -x $pg && -x $floor ]] || { echo "$usage"; exit 2; }
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(defaults silent answered fast)
for s in "${scenarios[@]}"; do
  options "$s" >/dev/null || { echo "$usage"; exit 2; }
done
work=$(mktemp -d /tmp/pg-vs-floor.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

echo "$(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg); pairs of ${seconds} s"
for s in "${scenarios[@]}"; do
  for pair in $(seq "${PG_PAIRS:-3}"); do
    # Both measure from the same instant, once both networks stand and the warm-up has passed.
    at=$(awk -v now="$EPOCHREALTIME" -v w="$warmup" 'BEGIN { printf "%.3f", now + 3 + w }')
    bash "$0" --one "$s" "$at" "$pg" >"$work/pg" &
    bash "$0" --one "$s" "$at" "$floor" >"$work/floor" &
    wait
    { read -r pc pn pa pw <"$work/pg" && read -r fc fn fa fw <"$work/floor"; } ||
      { echo "$s, pair $pair failed"; exit 1; }
    awk -v s="$s" -v p="$pair" -v t="$seconds" -v pc="$pc" -v pn="$pn" -v pa="$pa" -v pw="$pw" \
      -v fc="$fc" -v fn="$fn" -v fa="$fa" -v fw="$fw" -v data="$work/$s" 'BEGIN {
      r = s == "fast" ? (pc / pn) / (fc / fn) : pc / fc
      printf "%-8s pair %d: pathgauge %.1f ms CPU, %d probes (%d answered), %.1f us a probe," \
        " %.1f wake-ups/s; floor %.1f ms, %d probes (%d answered), %.1f us a probe," \
        " %.1f wake-ups/s; ratio %.2f\n", s, p, pc / 1000, pn, pa, pc / pn, pw / t, \
        fc / 1000, fn, fa, fc / fn, fw / t, r
      printf "%f %f %f\n", r, pw / t, fw / t >>data }'
  done
done
echo "scenario  ratio median (range)  wake-ups/s pathgauge / floor (medians)"
for s in "${scenarios[@]}"; do
  awk -v s="$s" '{ r[NR] = $1; w[NR] = $2; v[NR] = $3 }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { lo = hi = r[1]; for (i = 2; i <= NR; i++) { lo = r[i] < lo ? r[i] : lo; hi = r[i] > hi ? r[i] : hi }
      m = median(r, NR); mw = median(w, NR); mv = median(v, NR)
      printf "%-9s %.2f (%.2f to %.2f)    %.1f / %.1f\n", s, m, lo, hi, mw, mv }' "$work/$s"
done
