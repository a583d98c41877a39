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

bin=${1:?usage: confined_run_test.sh <path to pathgauge>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# shellcheck source=tests/lib/netns.sh
source "$here/../lib/netns.sh"
# shellcheck source=tests/lib/screen.sh
source "$here/../lib/screen.sh"

pg_require ip nft tmux sysctl ping
tools=${PG_TOOLS_DIR:-$(dirname "$bin")}
[[ -x $tools/pg_dns_server ]] || pg_skip "no pg_dns_server in $tools (build the target)"
[[ -x $bin ]] || {
  echo "FAIL: $bin is not an executable"
  exit 1
}
seconds=${PG_CONFINED_SECONDS:-60}

work=$(mktemp -d /tmp/pg-confined.XXXXXX) || exit 1
pg_at_exit "rm -rf '$work'"
sock="pg-confined-$$-$RANDOM"
pg_net_up || {
  echo "FAIL: could not build the namespace network"
  exit 1
}
tx() { ip netns exec "$PG_NS_CLIENT" tmux -L "$sock" "$@"; }
pg_at_exit "ip netns exec '$PG_NS_CLIENT' tmux -L '$sock' kill-server 2>/dev/null"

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

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The program takes the shell's place, so the pid file names it; the outer shell keeps the pane
# (and the stop line) after it ends and notes its status.
tx -f /dev/null new-session -d -x 140 -y 30 \
  "sh -c 'echo \$\$ > $work/pid; exec $(printf '%q' "$bin") -m 10 -i 200 -t 1000 $PG_NAME_TARGET' \
   2>$work/err; echo \$? > $work/status; sleep 600" || {
  echo "FAIL: cannot start tmux"
  exit 1
}
for ((i = 0; i < 50; i++)); do
  [[ -s $work/pid ]] && break
  sleep 0.1
done
pid=$(cat "$work/pid" 2>/dev/null)
[[ -n $pid ]] || {
  echo "FAIL: the program never started"
  exit 1
}

screen() { tx capture-pane -p -N; }
rcv() { pg_col "$(pg_row "$(screen)" "$1")" rcv; }

sleep $((seconds / 2))
before=$(rcv 1)
kill -STOP "$pid"
sleep 2
kill -CONT "$pid"
sleep $((seconds / 2 - 2))
kill -0 "$pid" 2>/dev/null || fail "the program died after SIGSTOP and SIGCONT: $(cat "$work/err")"
frame=$(screen)
after=$(rcv 1)
[[ ${before:-0} =~ ^[0-9]+$ && ${after:-0} =~ ^[0-9]+$ ]] && ((after > before)) ||
  fail "hop 1 had $before replies before the stop and $after at the end"
[[ $(printf '%s\n' "$frame" | head -n 1) == *"$PG_NAME_TARGET"* ]] ||
  fail "title does not name the target: $(printf '%s\n' "$frame" | head -n 1)"
# Hop 1's name was answered, hop 2's lookup timed out and hop 3's failed.
pg_check_path "$frame" "" "$PG_NAME_R1" "$PG_IP_R2" "$PG_IP_TARGET"

tx send-keys C-c
for ((i = 0; i < 50; i++)); do
  [[ -s $work/status ]] && break
  sleep 0.1
done
status=$(cat "$work/status" 2>/dev/null)
[[ $status == 0 ]] || fail "exit status '$status', want 0; stderr: $(head -c 300 "$work/err")"
mapfile -t lines < <(screen)
[[ ${lines[0]} == "pathgauge stopped." ]] || fail "first line after Ctrl+C: '${lines[0]}'"
for ((i = 1; i < ${#lines[@]}; i++)); do
  [[ -z ${lines[i]// /} ]] || fail "line $((i + 1)) after Ctrl+C is not empty: '${lines[i]}'"
done

if [[ $failed -ne 0 ]]; then
  printf '%s\n' "$frame" | head -n 12
  echo "confined_run_test: FAILED"
  exit 1
fi
echo "confined_run_test: ok"
