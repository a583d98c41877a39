#!/usr/bin/env bash
# Traces the three-hop namespace network with the Windows program under wine and reads its screen
# back from the captured standard output (wine's console wraps long coloured rows, so no
# terminal). As root: a named row per hop, from the hosts file, the check mark on the target's,
# and after Ctrl+C the stop line alone and status 0, with the target answering with Echo Replies,
# then refusing with Destination Unreachable. Then two runs in which nothing ends the path, and
# no answer may appear that never came: the target dropping Echo Requests for 22 s with -i 500
# -t 2000 (30 rows, no mark, no 0.0.0.0, a bounded number of threads, and r2's name beyond ASCII
# as it is), and an ordinary user for whom wine can open no ICMP socket (no mark, nothing
# received, no 0.0.0.0).
#
# Usage: WINEPREFIX=<prefix> bash path_test.sh <path to pathgauge.exe>. No wineserver of that
# prefix may run: wine's sockets live in its server's network namespace, so this test starts its
# own inside the client's. Exit 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
# shellcheck source=tests/windows/wine.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine.sh"
pg_test_begin --file --root "ip sysctl ping nft wine wineserver setpriv" --work wine -- "$@"
exe=$bin
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || pg_skip "WINEPREFIX names no wine prefix"
export WINEDEBUG=-all
pg_test_net
pg_wine_server || exit 1

# trace NAME: traces the target by name (the forward lookup, like the reverse ones, answers from
# the hosts file) until the target's row carries the check mark, then interrupts it as Ctrl+C
# would and checks the last screen.
trace() {
  local name=$1 out=$work/$1.out err=$work/$1.err row hop want got_rows status stop
  pg_wine_until_marked "$work/$name" "$exe" -i 100 -t 1000 "$PG_NAME_TARGET"
  status=$pg_wine_status

  frame=$(pg_frame "$out") || pg_fail "$name: no frame on the screen"
  got_rows=$(pg_rows "$frame" | while IFS= read -r row; do
    echo "$(pg_col "$row" hop) $(pg_col "$row" host)"
  done)
  [[ $got_rows == "$want_rows" ]] || pg_fail "$name: rows: want
$want_rows
got
$got_rows"
  for hop in 1 2 3; do
    row=$(pg_row "$frame" "$hop") || continue
    want=no
    ((hop == 3)) && want=yes
    [[ $(pg_col "$row" mark) == "$want" ]] || pg_fail "$name: hop $hop: check mark $(pg_col "$row" mark)"
    [[ $(pg_col "$row" rcv) -ge 1 ]] || pg_fail "$name: hop $hop: nothing received: $row"
    [[ $(pg_col "$row" loss) == 0.0% ]] || pg_fail "$name: hop $hop: loss on a lossless path: $row"
  done
  ((status == 0)) || pg_fail "$name: exit status $status after Ctrl+C, want 0"
  stop=$'\e[2J\e[Hpathgauge stopped.\n'
  cmp -s <(printf '%s' "$stop") <(tail -c ${#stop} "$out") ||
    pg_fail "$name: the screen does not end in the stop line: $(tail -c 40 "$out" | od -An -c)"
  grep -q $'\r' "$out" && pg_fail "$name: a CR on standard output: the C library translated it"
  [[ -s $err ]] && pg_fail "$name: standard error: $(head -c 2000 "$err")"
  if ((pg_failed)); then
    echo "--- $name: last frame"
    printf '%s\n' "$frame"
  fi
}

want_rows=$'1 r1.pathgauge.test\n2 r2.pathgauge.test\n3 target.pathgauge.test'
# Time Exceeded from both routers, an Echo Reply from the target.
trace echo
# The target refuses Echo Requests with Destination Unreachable (host unreachable): the only
# answer from hop 3 now, and it ends the path just the same.
ip netns exec "$PG_NS_TARGET" nft -f - <<'EOF' || pg_fail "nft: cannot make the target refuse"
table ip pg_refuse {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request reject with icmp type host-unreachable
  }
}
EOF
trace unreachable

# run_silent NAME SECONDS CMD...: runs CMD (the program, behind a user switch, say) in the
# client's namespace for SECONDS, sampling its thread count each second into $work/NAME.threads,
# then interrupts it; its exit status goes to $work/NAME.status.
run_silent() {
  local name=$1 seconds=$2 i
  shift 2
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" >"$work/$name.out" \
    2>"$work/$name.err" </dev/null &
  child=$!
  : >"$work/$name.threads"
  for ((i = 0; i < seconds; i++)); do
    sleep 1
    kill -0 "$child" 2>/dev/null || break
    find "/proc/$child/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l >>"$work/$name.threads"
  done
  pg_interrupt "$child"
  echo $? >"$work/$name.status"
  child=
}

# check_silent NAME: sets $frame to NAME's last frame; no check mark there, no 0.0.0.0 on any.
check_silent() {
  local name=$1 row
  frame=$(pg_frame "$work/$name.out") || {
    pg_fail "$name: no frame on the screen: $(head -c 2000 "$work/$name.err")"
    return
  }
  grep -q '0\.0\.0\.0' "$work/$name.out" && pg_fail "$name: 0.0.0.0 on the screen"
  while IFS= read -r row; do
    [[ $(pg_col "$row" mark) == no ]] || pg_fail "$name: a check mark: $row"
  done < <(pg_rows "$frame")
}

# The target drops Echo Requests: the routers still answer, nothing ends the path, and the
# requests that nobody answers stay with the API for the probe timeout and its margin: 3 s, about
# 5 rounds of 28 (a round takes 500 ms and 30 pauses of 3 ms), some 150 at once, below the 256
# that wine serves (README.md).
ip netns exec "$PG_NS_TARGET" nft flush ruleset
ip netns exec "$PG_NS_TARGET" nft -f - <<'EOF' || pg_fail "nft: cannot make the target drop"
table ip pg_drop {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request drop
  }
}
EOF
# A name beyond ASCII for r2, found first by the reverse lookup: it must reach the screen as the
# same UTF-8.
r2name=$'r2-\xc3\xbc.pathgauge.test'
sed -i "1i $PG_IP_R2 $r2name" "/etc/netns/$PG_NS_CLIENT/hosts"
run_silent drop 22 wine "$exe" -i 500 -t 2000 "$PG_IP_TARGET"
pg_wine_server || exit 1  # it stopped with answers pending
check_silent drop
if ! row=$(pg_row "$frame" 2) || [[ $row != *" $r2name"* ]]; then
  pg_fail "drop: hop 2 is not $r2name: $row"
fi
nrows=$(pg_rows "$frame" | wc -l)
((nrows == 30)) || pg_fail "drop: $nrows rows, want 30"
for hop in 1 2; do
  # One column, two bytes: the columns are found by byte.
  row=$(pg_row "$frame" "$hop") && row=${row//$'\xc3\xbc'/u}
  if [[ -z $row ]] || (($(pg_col "$row" rcv) < 1)); then
    pg_fail "drop: hop $hop: no Time Exceeded counted: $row"
  fi
done
# wine's own threads, the tracer's, and a waiting thread for each 63 requests in flight (about
# 150 here); the count must not grow with the run.
threads=$(sort -n "$work/drop.threads" | tail -n 1)
at5=$(sed -n 5p "$work/drop.threads")
[[ -n $threads && -n $at5 ]] || pg_fail "drop: no thread counts"
((${threads:-99} <= 40)) || pg_fail "drop: $threads threads at most, want <= 40"
((${threads:-99} <= ${at5:-0} + 3)) || pg_fail "drop: threads grew from $at5 (at 5 s) to $threads"
(($(cat "$work/drop.status") == 0)) || pg_fail "drop: exit status $(cat "$work/drop.status")"
[[ -s $work/drop.err ]] && pg_fail "drop: standard error: $(head -c 2000 "$work/drop.err")"
echo "drop: threads each second: $(tr '\n' ' ' <"$work/drop.threads")"
if ((pg_failed)); then
  echo "--- drop: last frame:"
  printf '%s\n' "$frame"
fi

# An ordinary user in a namespace that grants no datagram ICMP sockets: wine can open neither
# kind, so no request ever leaves. wine needs a prefix of the user's own, and its own server.
ip netns exec "$PG_NS_TARGET" nft flush ruleset
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="1 0"
# The prefix is a folder of its own, removed only once its server is gone: a server whose prefix
# has vanished cannot be told to stop.
if home=$(mktemp -d /tmp/pg-wine-user.XXXXXX) && cp "$exe" "$home/pathgauge.exe" &&
  chown -R 65534:65534 "$home" && chmod 755 "$home"; then
  user=("${pg_as_user[@]}" env HOME="$home" WINEPREFIX="$home/prefix")
  pg_at_exit "${user[*]} wineserver -k; ${user[*]} wineserver -w; rm -rf '$home'"
  "${user[@]}" wine wineboot -i >/dev/null 2>&1
  "${user[@]}" wineserver -w
  ip netns exec "$PG_NS_CLIENT" "${user[@]}" wineserver -p || pg_fail "user: cannot start a wineserver"
  run_silent user 8 "${user[@]}" wine "$home/pathgauge.exe" -i 100 -t 1000 "$PG_IP_TARGET"
  check_silent user
  while IFS= read -r row; do
    [[ $(pg_col "$row" rcv) == 0 ]] || pg_fail "user: an answer where no request can leave: $row"
  done < <(pg_rows "$frame")
  if ((pg_failed)); then
    echo "--- user: exit status $(cat "$work/user.status"); standard error:"
    head -c 2000 "$work/user.err"
    echo "--- user: last frame"
    printf '%s\n' "$frame"
  fi
else
  pg_fail "user: cannot make the user's folder"
fi

pg_test_note="wine in namespaces: hops named from Time Exceeded, the check mark from an Echo Reply"
pg_test_note+=" and from a Destination Unreachable, the stop line, status 0; no answer, mark or"
pg_test_note+=" 0.0.0.0 where the target drops the probes or no request can leave; bounded threads"
pg_test_end
