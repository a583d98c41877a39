#!/usr/bin/env bash
# A hostile lookup helper cannot change a row beyond a failed lookup. The test preloads
# pg_hostile_helper.so, which turns every answer the helper sends into the answer for another
# address, 10 KB, a message of terminal control bytes, or nothing at all. In each case every hop
# must show its address where its name would be, no control byte may reach the terminal, the
# trace goes on, and Ctrl+C ends the run within a second. A run with the tool preloaded but its
# answers left alone shows the names, so the hostile runs fail for their answers alone.
#
# Usage: bash hostile_helper_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip ping" --helper pg_hostile_helper.so --work hostile_helper \
  --net -- "$@"

for kind in none wrong-address 10k control silent; do
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" \
    env LD_PRELOAD="$tools/pg_hostile_helper.so" PG_HOSTILE_ANSWER="$kind" \
    "$bin" -i 200 -t 1000 "$PG_IP_TARGET" >"$work/$kind.out" 2>"$work/$kind.err" </dev/null &
  child=$!
  sleep 2
  frame=$(pg_frame "$work/$kind.out") || pg_fail "$kind: no frame"
  before=$(pg_col "$(pg_row "$frame" 1)" rcv)
  sleep 1
  kill -0 "$child" 2>/dev/null || pg_fail "$kind: the program ended: $(head -c 300 "$work/$kind.err")"
  frame=$(pg_frame "$work/$kind.out") || pg_fail "$kind: no frame at the end"
  after=$(pg_col "$(pg_row "$frame" 1)" rcv)
  { [[ ${before:-x} =~ ^[0-9]+$ && ${after:-x} =~ ^[0-9]+$ ]] && ((after > before)); } ||
    pg_fail "$kind: hop 1 had $before replies, then $after a second later"
  if [[ $kind == none ]]; then
    pg_check_path "$frame" "$kind: " "$PG_NAME_R1" "$PG_NAME_R2" "$PG_NAME_TARGET"
  else
    pg_check_path "$frame" "$kind: " "$PG_IP_R1" "$PG_IP_R2" "$PG_IP_TARGET"
  fi
  ! grep -qa $'\e\\]0;owned' "$work/$kind.out" || pg_fail "$kind: a control sequence reached the terminal"
  t0=$(date +%s%N)
  pg_interrupt "$child" || pg_fail "$kind: exit status $?, want 0"
  t1=$(date +%s%N)
  child=
  (((t1 - t0) / 1000000 <= 1000)) || pg_fail "$kind: the stop took $(((t1 - t0) / 1000000)) ms"
  ((pg_failed == 0)) || printf '%s\n' "$frame" | head -n 8
done
pg_test_end
