#!/usr/bin/env bash
# The lookup helper's life. The names come from a name server in the client namespace that never
# answers the routers' and the target's reverse lookups, so every hop's lookup is under way in the
# helper when the test kills it: the trace must go on, every hop shows its address, no helper is
# started again, and Ctrl+C still ends the run within a second. In a second run the test kills the
# tracer process, and in a third stops it with Ctrl+C while the lookups are under way in a live
# helper: the stop waits for none of them, and the helper ends with the tracer either way. The
# helper is the tracer's one child, found from the pid the test started.
#
# Usage: bash lookup_helper_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip ping ps" --helper pg_dns_server --work helper \
  --net -- "$@"

sed -i -e "/ $PG_NAME_R1\$/d" -e "/ $PG_NAME_R2\$/d" -e "/ $PG_NAME_TARGET\$/d" \
  "/etc/netns/$PG_NS_CLIENT/hosts" || exit 1
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' \
  >"/etc/netns/$PG_NS_CLIENT/resolv.conf" || exit 1
ip netns exec "$PG_NS_CLIENT" "$tools/pg_dns_server" 127.0.0.1 \
  "$PG_NAME_TARGET=$PG_IP_TARGET" "$PG_IP_R1>!silent" "$PG_IP_R2>!silent" \
  "$PG_IP_TARGET>!silent" 2>"$work/dns.err" &
dns=$!
disown "$dns"
pg_at_exit "kill -KILL $dns"

# helper_of PID: the children of PID, from the kernel's list of its main thread's children.
helper_of() { tr -s ' ' '\n' <"/proc/$1/task/$1/children" 2>/dev/null | grep . || true; }

# status_field PID KEY: one field of /proc/PID/status.
status_field() { awk -v k="$2:" '$1 == k { $1 = ""; print substr($0, 2) }' "/proc/$1/status" 2>/dev/null; }

start() { # start OUT: the program on the target's name, in the background; sets child
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$bin" -i 200 -t 1000 \
    "$PG_NAME_TARGET" >"$1" 2>"$1.err" </dev/null &
  child=$!
}

# The first run: the helper is killed while every lookup is under way in it.
start "$work/run.out"
sleep 1.5
helpers=$(helper_of "$child")
[[ $(wc -w <<<"$helpers") == 1 ]] || pg_fail "the tracer has children '$helpers', want one helper"
helper=${helpers%% *}
if [[ -n $helper ]]; then
  [[ $(status_field "$helper" Seccomp) == 2 ]] || pg_fail "the helper runs without its filter"
  [[ $(status_field "$helper" NoNewPrivs) == 1 ]] || pg_fail "the helper has no no_new_privs"
  [[ $(status_field "$helper" Uid) == "$(status_field "$child" Uid)" ]] ||
    pg_fail "the helper's ids '$(status_field "$helper" Uid)' differ from the tracer's"
  [[ $(status_field "$helper" CapEff) =~ ^0+$ ]] || pg_fail "the helper holds capabilities"
  # Its own session: the terminal's signals and /dev/tty are not its.
  [[ $(ps -o sid= -p "$helper" | tr -d ' ') == "$helper" ]] || pg_fail "the helper leads no session"
  kill -KILL "$helper"
fi
sleep 0.5
frame=$(pg_frame "$work/run.out") || pg_fail "no frame before the helper was killed"
before=$(pg_col "$(pg_row "$frame" 1)" rcv)
sleep 3
kill -0 "$child" 2>/dev/null || pg_fail "the program ended with its helper: $(head -c 300 "$work/run.out.err")"
[[ -z $(helper_of "$child") ]] || pg_fail "a helper runs again: $(helper_of "$child")"
frame=$(pg_frame "$work/run.out") || pg_fail "no frame after the helper was killed"
after=$(pg_col "$(pg_row "$frame" 1)" rcv)
{ [[ ${before:-x} =~ ^[0-9]+$ && ${after:-x} =~ ^[0-9]+$ ]] && ((after > before)); } ||
  pg_fail "hop 1 had $before replies when the helper was killed and $after 3 s later"
pg_check_path "$frame" "" "$PG_IP_R1" "$PG_IP_R2" "$PG_IP_TARGET"
t0=$(date +%s%N)
pg_interrupt "$child" || pg_fail "exit status $?, want 0"
t1=$(date +%s%N)
child=
(((t1 - t0) / 1000000 <= 1000)) || pg_fail "the stop took $(((t1 - t0) / 1000000)) ms"

# The second run: the tracer process is killed, and its helper ends with it.
start "$work/second.out"
sleep 1
helper=$(helper_of "$child")
[[ -n $helper ]] || pg_fail "the second run has no helper"
kill -KILL "$child"
wait "$child" 2>/dev/null
child=
# gone_or_dead PID: no such process, or one that has ended and awaits its reaping (a zombie).
gone_or_dead() { [[ ! -e /proc/$1 || $(status_field "$1" State) == Z* ]]; }
# ends_with_tracer PID PREFIX: the helper PID is gone within a second; PREFIX leads a failure.
ends_with_tracer() {
  [[ -n $1 ]] || return 0
  for ((i = 0; i < 20; i++)); do
    gone_or_dead "$1" && return 0
    sleep 0.05
  done
  gone_or_dead "$1" || pg_fail "$2the helper $1 outlived the tracer by 1 s"
}
ends_with_tracer "$helper" ""

# The third run: Ctrl+C while every lookup is still under way in a live helper. The stop waits
# for none of them, and the helper ends with the tracer.
start "$work/third.out"
sleep 1.5
helper=$(helper_of "$child")
[[ -n $helper ]] || pg_fail "the third run has no helper"
t0=$(date +%s%N)
pg_interrupt "$child" || pg_fail "third run: exit status $?, want 0"
t1=$(date +%s%N)
child=
(((t1 - t0) / 1000000 <= 1000)) || pg_fail "third run: the stop took $(((t1 - t0) / 1000000)) ms"
ends_with_tracer "$helper" "third run: "

((pg_failed == 0)) || printf '%s\n' "$frame" | head -n 12
pg_test_end
