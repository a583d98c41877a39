#!/usr/bin/env bash
# The comparison of screen and wire in wire.sh, on made-up frames and captures: a harness that
# pairs the wrong probes or misreads a bound would pass a program that shows spikes the network
# never had, so each case is one way of getting that wrong. Needs neither root nor a network.
#
# Usage: bash wire_compare_test.sh [ignored]. Exit 0 passed, 1 failed.
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --work wirecmp -- "$@"
pg__wire_work=$work

# frame NAME ROW...: a one-frame capture of standard output; ROW is SNT:RCV:AVG:BEST:WRST for
# hops 1, 2, ... in the columns the screen uses.
frame() {
  local name=$1 hop=0 r f
  shift
  {
    printf '\033[2J\033[HPathGauge  \xe2\x86\x92  198.18.3.2\n\n'
    for r in "$@"; do
      IFS=: read -r -a f <<<"$r"
      printf '  %-4s  %-28s  %5s%%  %4s  %4s  %7s  %7s  %7s  %7s  %6s  %-25s\n' $((++hop)) \
        host "0.0" "${f[0]}" "${f[1]}" "0.1" "${f[2]}" "${f[3]}" "${f[4]}" "0.1" ""
    done
  } >"$work/$name.out"
}

# wire NAME DROPS RTT...: a capture of hop 1's requests 60 ms apart, starting 2 s before the
# program's last request; RTT in ms, or "-" for an unanswered one. A last request of hop 2 marks
# the program's stop, "+late" after the RTTs puts it 0.1 s after hop 1's last request instead.
wire() {
  local name=$1 drops=$2 k=0 rtt stop=2.0
  shift 2
  if [[ ${*: -1} == +late ]]; then
    set -- "${@:1:$#-1}"
    stop=$(awk -v n=$# 'BEGIN { print 0.06 * (n - 1) + 0.1 }')
  fi
  {
    for rtt in "$@"; do
      awk -v k=$((k++)) -v r="$rtt" 'BEGIN {
        printf "probe 1 7 %d 1000.%09d %s %s %s\n", k + 1, k * 60000000, r,
          r == "-" ? "-" : 11, r == "-" ? "-" : "198.18.1.1" }'
    done
    awk -v s="$stop" 'BEGIN { printf "probe 2 7 999 %.9f - - -\n", 1000 + s }'
    echo "capture 0 $drops 0 0 0"
  } >"$work/$name.wire"
}

# check NAME MODE WANT [TEXT]: WANT pass or fail; a failure must name TEXT.
check() {
  local name=$1 mode=$2 want=$3 text=${4:-} out got=pass naming=
  out=$(pg_wire_compare "$name" "$mode") || got=fail
  [[ -n $text ]] && naming=" naming '$text'"
  if [[ $got != "$want" || ($want == fail && $out != *"$text"*) ]]; then
    pg_fail "case $name: got $got, want $want$naming"
    printf '%s\n' "$out"
  fi
}

ten=(0.04 0.06 0.04 0.06 0.04 0.06 0.04 0.06 0.04 0.06)  # mean 0.05, best 0.04, worst 0.06

# name | frame rows | capture | mode, outcome, what a failure names
frame exact 10:10:0.1:0.0:0.1; wire exact 0 "${ten[@]}"; check exact timing pass
frame avg-high 10:10:0.3:0.0:0.1; wire avg-high 0 "${ten[@]}"; check avg-high timing fail "Avg 0.3"
frame avg-low 4:4:0.0:0.2:0.2; wire avg-low 0 0.2 0.2 0.2 0.2; check avg-low timing fail "Avg 0.0"
# 0.6 - 0.06 = 0.54 is within 0.55; 0.7 is not
frame wrst-edge 10:10:0.1:0.0:0.6; wire wrst-edge 0 "${ten[@]}"; check wrst-edge timing pass
frame wrst-high 10:10:0.1:0.0:0.7; wire wrst-high 0 "${ten[@]}"; check wrst-high timing fail "Wrst 0.7"
frame best-low 4:4:0.2:0.0:0.3; wire best-low 0 0.15 0.2 0.25 0.3; check best-low timing fail "Best 0.0"
# The tenth answer was still on its way at the frame: its 5 ms must not enter the figures.
frame in-flight 10:9:0.1:0.0:0.1; wire in-flight 0 "${ten[@]:0:9}" 5.0
check in-flight timing pass
frame lost 10:8:0.1:0.0:0.1; wire lost 0 "${ten[@]}"; check lost counts fail "Rcv 8, but 10"
frame unanswered 4:3:0.1:0.0:0.1; wire unanswered 0 0.04 - 0.06 0.05; check unanswered timing pass
frame rcv-high 4:4:0.1:0.0:0.1; wire rcv-high 0 0.04 - 0.06 0.05; check rcv-high counts fail "Rcv 4"
frame snt-high 11:10:0.1:0.0:0.1; wire snt-high 0 "${ten[@]}"; check snt-high counts fail "Snt 11"
# Two requests after the frame, both in the program's last half second: fine; long before: not.
frame late 8:8:0.1:0.0:0.1; wire late 0 "${ten[@]:0:8}" 9.0 9.0 +late; check late timing pass
frame snt-low 8:8:0.1:0.0:0.1; wire snt-low 0 "${ten[@]}"; check snt-low counts fail "Snt 8"
frame dropped 10:10:0.1:0.0:0.1; wire dropped 3 "${ten[@]}"; check dropped counts fail "incomplete"
frame no-time 10:10:-:-:-; wire no-time 0 "${ten[@]}"; check no-time timing fail "not times"
# counts leaves the figures alone
frame counts-only 10:10:0.3:0.0:0.1; wire counts-only 0 "${ten[@]}"; check counts-only counts pass

pg_test_end
