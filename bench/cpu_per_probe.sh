#!/usr/bin/env bash
# Whole-process cost of one probe: PathGauge with 30 hops in use against ping (iputils) at the
# same packet rate, one after the other in the same namespace network, 10 s each. Prints CPU
# time (user + system, every thread) per probe for both, their ratio and PathGauge's peak RSS.
#
#   sudo bash bench/cpu_per_probe.sh <path to pathgauge> [answered|silent|reached]
#
# answered (the default): r2 cuts every Echo Request that arrives with a time-to-live below 60
#   down to 1, so r2 answers hops 2 to 30 with Time Exceeded and every probe gets an answer,
#   as every ping does (ping's requests leave with 64 and pass untouched).
# silent: the target drops Echo Requests that arrive with a time-to-live below 60; hops 3 to 30
#   time out, ping is answered as usual.
# reached: the network as it is: the target, 3 hops away, answers, so 3 hops stay in use and
#   every probe is answered (by r1, r2 and the target).
#
# Environment: PG_SECONDS (default 10), PG_INTERVAL (PathGauge's -i in ms, default 1000, its
# own default), PG_PING_INTERVAL (ping's -i in seconds; default: PathGauge's rate). Below about
# 10 ms between requests ping polls instead of sleeping and burns a whole core, so rates far
# above 100 per second make the comparison meaningless, unless ping too runs with -i 0, where it
# sends as fast as the answers come and pays only for its packets.
set -uo pipefail

bin=${1:?usage: cpu_per_probe.sh <path to pathgauge> [answered|silent]}
mode=${2:-answered}
seconds=${PG_SECONDS:-10}
interval=${PG_INTERVAL:-1000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)"; exit 1; }
[[ $mode =~ ^(answered|silent|reached)$ ]] || { echo "mode: answered, silent or reached"; exit 2; }
for tool in ip nft ping awk; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

# shellcheck source=tests/lib/harness.sh
source "$here/../tests/lib/harness.sh"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

work=$(mktemp -d /tmp/pg-cpu.XXXXXX) || exit 1
pg_at_exit "rm -rf '$work'"
# shellcheck disable=SC2016 # expanded at exit
pg_at_exit '[[ -n ${child:-} ]] && kill -KILL "$child"'
pg_test_net

pg_shape_net "$mode" || exit 1

# cpu_now: sets cpu to the user and system CPU of this shell's reaped children so far, in
# microseconds (the second line of `times`). Bash alone: a helper process would add its own time.
cpu_now() {
  local line us=0 i frac re='^([0-9]+)m([0-9]+)\.([0-9]+)s ([0-9]+)m([0-9]+)\.([0-9]+)s$'
  times >"$work/times"
  { read -r line; read -r line; } <"$work/times"
  [[ $line =~ $re ]] || { echo "times: cannot read '$line'"; exit 1; }
  for i in 1 4; do
    frac=${BASH_REMATCH[i + 2]}000000
    us=$((us + (10#${BASH_REMATCH[i]} * 60 + 10#${BASH_REMATCH[i + 1]}) * 1000000 + 10#${frac:0:6}))
  done
  cpu=$us
}

# PathGauge: CPU of the process alone. Until it is reaped, its time is in no reading; sleep and
# the status read are reaped before the first one.
start=$(date +%s.%N)
env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$bin" -m 30 -i "$interval" \
  "$PG_IP_TARGET" >"$work/pg.out" 2>"$work/pg.err" </dev/null &
child=$!
sleep "$seconds"
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$child/status")
cpu_now
c1=$cpu
kill -INT "$child"
wait "$child"
cpu_now
c2=$cpu
child=
end=$(date +%s.%N)
pg_cpu=$((c2 - c1))
frame=$(pg_frame "$work/pg.out") || { echo "no frame from pathgauge"; cat "$work/pg.err"; exit 1; }
hops_shown=$(pg_rows "$frame" | wc -l)
pg_probes=$(pg_sent "$frame")
pg_secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
rate=$(awk -v n="$pg_probes" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }')

# ping at the same rate for the same time (-i takes seconds; as root any interval is allowed).
ping_interval=${PG_PING_INTERVAL:-$(awk -v r="$rate" 'BEGIN { printf "%.6f", 1 / r }')}
cpu_now
c3=$cpu
ip netns exec "$PG_NS_CLIENT" ping -q -n -i "$ping_interval" -w "$seconds" "$PG_IP_TARGET" \
  >"$work/ping.out" 2>&1
cpu_now
ping_cpu=$((cpu - c3))
ping_probes=$(awk '/packets transmitted/ { print $1 }' "$work/ping.out")
ping_recv=$(awk '/packets transmitted/ { print $4 }' "$work/ping.out")
[[ $ping_probes =~ ^[0-9]+$ && $ping_probes -gt 0 ]] ||
  { echo "ping:"; cat "$work/ping.out"; exit 1; }

echo "mode $mode, $hops_shown hops shown, pathgauge -m 30 -i $interval for ${seconds} s" \
  "(${pg_secs} s with start and stop)"
echo "last frame:"
printf '%s\n' "$frame" | sed -n '1,6p;$p'
awk -v pc="$pg_cpu" -v pn="$pg_probes" -v qc="$ping_cpu" -v qn="$ping_probes" -v qr="$ping_recv" \
  -v hwm="$hwm_kb" -v rate="$rate" -v pi="$ping_interval" 'BEGIN {
  pp = pc / pn; qp = qc / qn
  printf "pathgauge: %d probes (%.1f per second), CPU %.1f ms, %.2f us per probe\n",
    pn, rate, pc / 1000, pp
  printf "ping:      %d probes (%d answered, -i %s), CPU %.1f ms, %.2f us per probe\n",
    qn, qr, pi, qc / 1000, qp
  printf "ratio:     %.2f (goal <= 2)\n", pp / qp
  printf "peak RSS:  %.2f MiB (goal <= 8)\n", hwm / 1024
}'
