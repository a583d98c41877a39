#!/usr/bin/env bash
# CPU per probe of PathGauge against ping for the same probes, both at the same time, each in
# its own namespace network, so that both meet the same load on a shared machine.
#
#   sudo bash bench/cpu_against_ping.sh <path to pathgauge>
#
# PathGauge runs with -i (PG_INTERVAL, default 0: rounds follow each other, 3 ms between
# probes) to the 3-hop target, so it sends time-to-live 1, 2 and 3, all answered. ping sends the
# same three probes, one ping after the other (-t 1, -t 2, then its default), each for a third
# of the time: two pings in one namespace would each read the other's answers. ping runs at
# -i PG_PING_INTERVAL (default 0.01 s, its finest pace at which it still sleeps between
# requests; below it polls without sleeping, and -i 0 floods, sending on each answer).
#
# CPU is the scheduler's own count of time on a CPU (/proc/PID/task/*/schedstat, nanoseconds)
# over PG_SECONDS (default 21) after one second of warm-up, for every thread. Prints each of
# PG_ROUNDS (default 5) rounds and the median ratio.
#
# Where pg_bare_prober lies next to the binary (or in PG_TOOLS_DIR), it runs too, in a third
# network: the least a prober at the same pace can do (the send, the read of its answer, the
# 3 ms pause). Its ratio to ping is what the pace alone costs against ping's slower one.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${PG_SECONDS:-21}

# measure pathgauge BIN | measure ping: one side in a network of its own; prints "CPU_US PROBES".
measure() {
  # shellcheck source=tests/lib/netns.sh
  source "$here/../tests/lib/netns.sh"
  # shellcheck source=tests/lib/screen.sh
  source "$here/../tests/lib/screen.sh"
  # shellcheck source=bench/lib.sh
  source "$here/lib.sh"
  local out
  out=$(mktemp -d /tmp/pg-vs-ping.XXXXXX) || exit 1
  pg_at_exit "rm -rf '$out'"
  pg_net_up >/dev/null || { echo "could not build the namespace network" >&2; exit 1; }
  local cpu=0 probes=0 pid a b
  if [[ $1 == bare ]]; then
    env --default-signal=INT ip netns exec "$PG_NS_CLIENT" "$2" "$PG_IP_TARGET" 3 >"$out/bare" &
    pid=$!
    pg_at_exit "kill -KILL $pid 2>/dev/null"
    sleep 1; a=$(pg_on_cpu "$pid"); sleep "$seconds"; b=$(pg_on_cpu "$pid")
    kill -INT "$pid"; wait "$pid"
    cpu=$((b - a))
    probes=$(awk '/^sent / { print $2 }' "$out/bare")
    probes=$((probes * seconds / (seconds + 1)))
  elif [[ $1 == ping ]]; then
    local part=$((seconds / 3)) t
    for t in 1 2 64; do
      ip netns exec "$PG_NS_CLIENT" ping -q -n -t "$t" -i "${PG_PING_INTERVAL:-0.01}" \
        "$PG_IP_TARGET" >"$out/ping" 2>&1 &
      pid=$!
      sleep 1; a=$(pg_on_cpu "$pid"); sleep "$part"; b=$(pg_on_cpu "$pid")
      kill -INT "$pid"; wait "$pid"
      cpu=$((cpu + b - a))
      # Requests in the measured span, from ping's own count over its whole run.
      probes=$((probes + $(awk -v s="$part" '/packets transmitted/ {
        t = $0; sub(/.*time /, "", t); printf "%d", $1 * s * 1000 / (t + 0) }' "$out/ping")))
    done
  else
    env --default-signal=INT ip netns exec "$PG_NS_CLIENT" "$2" -i "${PG_INTERVAL:-0}" \
      "$PG_IP_TARGET" >"$out/pg" 2>/dev/null </dev/null &
    pid=$!
    pg_at_exit "kill -KILL $pid 2>/dev/null"
    sleep 1; a=$(pg_on_cpu "$pid"); sleep "$seconds"; b=$(pg_on_cpu "$pid")
    kill -INT "$pid"; wait "$pid"
    cpu=$((b - a))
    local frame
    frame=$(pg_frame "$out/pg") || { echo "no frame from pathgauge" >&2; exit 1; }
    probes=$(pg_sent "$frame")
    # The counts cover the warm-up second too; the rate is steady.
    probes=$((probes * seconds / (seconds + 1)))
  fi
  echo "$cpu $probes"
}

if [[ ${1:-} == --one ]]; then
  shift
  measure "$@"
  exit
fi

bin=${1:?usage: cpu_against_ping.sh <path to pathgauge>}
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)"; exit 1; }
for tool in ip ping awk sort; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
bin=$(realpath "$bin")
bare=${PG_TOOLS_DIR:-$(dirname "$bin")}/pg_bare_prober
[[ -x $bare ]] || bare=
work=$(mktemp -d /tmp/pg-vs-ping.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

echo "pathgauge -i ${PG_INTERVAL:-0} to 3 hops against ping -i ${PG_PING_INTERVAL:-0.01}" \
  "(-t 1, -t 2, -t 64 in turn), ${seconds} s per round, at the same time"
for round in $(seq "${PG_ROUNDS:-5}"); do
  bash "$0" --one pathgauge "$bin" >"$work/pg" &
  bash "$0" --one ping >"$work/ping" &
  [[ -z $bare ]] || bash "$0" --one bare "$bare" >"$work/bare" &
  wait
  { read -r pc pn <"$work/pg" && read -r qc qn <"$work/ping"; } || { echo "round $round failed"; exit 1; }
  bc=0 bn=0
  [[ -z $bare ]] || read -r bc bn <"$work/bare" || { echo "round $round failed"; exit 1; }
  awk -v r="$round" -v pc="$pc" -v pn="$pn" -v qc="$qc" -v qn="$qn" -v bc="$bc" -v bn="$bn" 'BEGIN {
    printf "round %d: pathgauge %d probes, %.1f us per probe; ping %d probes, %.1f us per probe;", \
      r, pn, pc / pn, qn, qc / qn
    if (bn > 0) printf " bare prober %.1f us per probe, %.2f of ping;", bc / bn, (bc / bn) / (qc / qn)
    printf " ratio %.2f\n", (pc / pn) / (qc / qn) }' | tee -a "$work/rounds"
done
awk '{ print $NF }' "$work/rounds" | sort -n | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median ratio: %.2f (goal <= 1.0)\n", m }'
