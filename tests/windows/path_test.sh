#!/usr/bin/env bash
# Traces the three-hop namespace network with the Windows program under wine, as root, and reads
# its screen back from the captured standard output (wine's console wraps long coloured rows, so
# no terminal): a named row per hop, from the hosts file, the check mark on the target's, and
# after Ctrl+C the stop line alone and status 0. Twice: the target answering with Echo Replies,
# then refusing with Destination Unreachable.
#
# Usage: WINEPREFIX=<prefix> bash path_test.sh <path to pathgauge.exe>. No wineserver of that
# prefix may run: wine's sockets live in its server's network namespace, so this test starts its
# own inside the client's. Exit 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --file --root "ip sysctl ping nft wine wineserver" --work wine -- "$@"
exe=$bin
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || pg_skip "WINEPREFIX names no wine prefix"
export WINEDEBUG=-all
pg_test_net
# Its own server for the prefix, inside the client's namespace; stopped, and awaited, before the
# namespaces go: a wine process started while a server shuts down stalls.
ip netns exec "$PG_NS_CLIENT" wineserver -p || {
  echo "FAIL: cannot start a wineserver in the client namespace"
  exit 1
}
pg_at_exit "wineserver -k; wineserver -w"

# trace NAME: traces the target by name (the forward lookup, like the reverse ones, answers from
# the hosts file) until the target's row carries the check mark, then interrupts it as Ctrl+C
# would and checks the last screen. A background job of a script starts with SIGINT ignored; a
# user's Ctrl+C finds it at its default, so give the program that.
trace() {
  local name=$1 out=$work/$1.out err=$work/$1.err i row hop want got_rows status stop
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" wine "$exe" -i 100 -t 1000 \
    "$PG_NAME_TARGET" >"$out" 2>"$err" </dev/null &
  child=$!
  # wine's first start in a namespace takes seconds.
  for ((i = 0; i < 300; i++)); do
    frame=$(pg_frame "$out" 2>/dev/null) || frame=
    row=$(pg_row "$frame" 3 2>/dev/null) || row=
    [[ -n $row && $(pg_col "$row" mark) == yes && $(pg_col "$row" rcv) -ge 3 ]] && break
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  pg_interrupt "$child"
  status=$?
  child=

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

pg_test_note="wine in namespaces: hops named from Time Exceeded, the check mark from an Echo Reply"
pg_test_note+=" and from a Destination Unreachable, the stop line, status 0"
pg_test_end
