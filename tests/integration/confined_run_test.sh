#!/usr/bin/env bash
# A minute of the confined program in a real terminal (tmux), its names from a name server the
# test runs in the namespace: the target's address and r1's name are answered, r2's name times
# out and the target's name fails. Halfway it is stopped (SIGSTOP) and continued (SIGCONT), which
# must not trip the system-call filter; at the end Ctrl+C must give the stop line and status 0.
# The screen before Ctrl+C must show r1's name, r2 and the target as addresses, replies on every
# hop, and replies that kept coming after the stop.
#
# Usage: bash confined_run_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip nft tmux sysctl ping" --helper pg_dns_server --work confined \
  --net -- "$@"
seconds=${PG_CONFINED_SECONDS:-60}

sed -i -e "/ $PG_NAME_R1\$/d" -e "/ $PG_NAME_R2\$/d" -e "/ $PG_NAME_TARGET\$/d" \
  "/etc/netns/$PG_NS_CLIENT/hosts" || exit 1
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' \
  >"/etc/netns/$PG_NS_CLIENT/resolv.conf" || exit 1
ip netns exec "$PG_NS_CLIENT" "$tools/pg_dns_server" 127.0.0.1 \
  "$PG_NAME_TARGET=$PG_IP_TARGET" "$PG_IP_R1>$PG_NAME_R1" "$PG_IP_R2>!silent" \
  "$PG_IP_TARGET>!fail" 2>"$work/dns.err" &
dns=$!
disown "$dns"
pg_at_exit "kill -KILL $dns"

# The program takes the shell's place, so the pid file names it; the outer shell keeps the pane
# (and the stop line) after it ends and notes its status.
pg_pane "$PG_NS_CLIENT" 140 30 \
  "sh -c 'echo \$\$ > $work/pid; exec $(printf '%q' "$bin") -m 10 -i 200 -t 1000 $PG_NAME_TARGET' \
   2>$work/err; echo \$? > $work/status; sleep 600"
for ((i = 0; i < 50; i++)); do
  [[ -s $work/pid ]] && break
  sleep 0.1
done
pid=$(cat "$work/pid" 2>/dev/null)
[[ -n $pid ]] || {
  echo "FAIL: the program never started"
  exit 1
}

rcv() { pg_col "$(pg_row "$(pg_pane_text)" "$1")" rcv; }

sleep $((seconds / 2))
before=$(rcv 1)
kill -STOP "$pid"
sleep 2
kill -CONT "$pid"
sleep $((seconds / 2 - 2))
kill -0 "$pid" 2>/dev/null || pg_fail "the program died after SIGSTOP and SIGCONT: $(cat "$work/err")"
frame=$(pg_pane_text)
after=$(rcv 1)
{ [[ ${before:-0} =~ ^[0-9]+$ && ${after:-0} =~ ^[0-9]+$ ]] && ((after > before)); } ||
  pg_fail "hop 1 had $before replies before the stop and $after at the end"
[[ $(printf '%s\n' "$frame" | head -n 1) == *"$PG_NAME_TARGET"* ]] ||
  pg_fail "title does not name the target: $(printf '%s\n' "$frame" | head -n 1)"
# Hop 1's name was answered, hop 2's lookup timed out and hop 3's failed.
pg_check_path "$frame" "" "$PG_NAME_R1" "$PG_IP_R2" "$PG_IP_TARGET"

pg_tmux send-keys C-c
for ((i = 0; i < 50; i++)); do
  [[ -s $work/status ]] && break
  sleep 0.1
done
status=$(cat "$work/status" 2>/dev/null)
[[ $status == 0 ]] || pg_fail "exit status '$status', want 0; stderr: $(head -c 300 "$work/err")"
mapfile -t lines < <(pg_pane_text)
[[ ${lines[0]} == "pathgauge stopped." ]] || pg_fail "first line after Ctrl+C: '${lines[0]}'"
for ((i = 1; i < ${#lines[@]}; i++)); do
  [[ -z ${lines[i]// /} ]] || pg_fail "line $((i + 1)) after Ctrl+C is not empty: '${lines[i]}'"
done

((pg_failed == 0)) || printf '%s\n' "$frame" | head -n 12
pg_test_end
