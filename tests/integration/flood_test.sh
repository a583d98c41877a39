#!/usr/bin/env bash
# Traces the three-hop network of namespaces while a fifth namespace floods the client with ICMP
# that belongs to somebody else (Echo Replies and Time Exceeded messages with foreign
# identifiers), first over a raw socket as root, which sees every one of those messages, then
# over a datagram socket as an ordinary user. The screen must keep coming during the flood, and
# afterwards every probe must have been answered: a reply lost in the crowd (a receive buffer
# that overflowed, a mismatch) shows as a hop whose Rcv never catches up with its Snt.
#
# Then both socket kinds again with a busy loop on every core, flooded with messages that carry
# the program's own identifier and sequence numbers far from any pending probe: no kernel filter
# can sort those out, so they fill the very queue the real answers wait in. A capture on the
# client's link (which the flood does not use) counts the answers that really came: every hop's
# Rcv must account for all of them.
#
# Usage: bash flood_test.sh <path to pathgauge>. pg_flood and pg_wire_capture must lie next to
# it, or in PG_TOOLS_DIR. Exit 0 passed, 1 failed, 77 skipped
# (never under CI=true: a test that cannot run fails there).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip setpriv sysctl ping awk nproc" --helper pg_flood \
  --helper pg_wire_capture --work flood --flooder -- "$@"
# shellcheck disable=SC2016 # expanded at exit, when it names a running process
pg_at_exit '[[ -n ${flooder:-} ]] && kill -KILL "$flooder"'
pg_wire_setup "$work" "$tools/pg_wire_capture"

pg_copy_for_user "$bin" "$work" || exit 1
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

flood_seconds=4
# Several senders: one alone is slower than the receiving side on most machines.
# PG_FLOOD_THREADS overrides the number; PG_FLOOD_RATE caps the rate (messages per second) of the
# foreign floods. The floods with the program's own identifier run at PG_FLOOD_OWN_RATE, 90000 a
# second by default: the rate at which a program that reads its instants in user space was seen
# to lose its own replies on a busy machine (unbounded, a flood can outrun any receiver).
#
# A sanitizer build spends several times the release build's CPU on every message (ThreadSanitizer
# most), so on a busy machine it cannot drain 90000 a second through the receive buffer an
# ordinary user may have (net.core.rmem_max). Its runs still race the real threads against a
# flood, at 30000 a second (ThreadSanitizer was seen to hold 50000 without a drop); the release
# build is held to the full rate.
sanitize=$(sed -n 's/^PG_SANITIZE:STRING=//p' "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null)
own_rate=90000
[[ -n $sanitize ]] && own_rate=30000
own_rate=${PG_FLOOD_OWN_RATE:-$own_rate}
threads=$(($(nproc) / 3))
((threads < 1)) && threads=1
((threads > 4)) && threads=4
threads=${PG_FLOOD_THREADS:-$threads}

# Frames written so far: every frame starts with cursor home.
frames() { LC_ALL=C grep -ao $'\033\\[H' "$1" | wc -l; }

rx_packets() {  # packets the client received on its flood link
  ip netns exec "$PG_NS_CLIENT" cat /sys/class/net/c1/statistics/rx_packets
}

# socket_drops FILE: the drop counters of the client's sockets in /proc/net/FILE (raw or icmp),
# summed; only the program under test has such a socket open then.
socket_drops() {
  ip netns exec "$PG_NS_CLIENT" cat "/proc/net/$1" | awk 'NR > 1 { d += $NF } END { print d + 0 }'
}

# ident KIND: the identifier of the program's probes. Raw: its process number; datagram: the
# local port the kernel gave its socket (the only one in the client namespace).
ident() {
  if [[ $1 == raw ]]; then
    echo $((child & 0xFFFF))
  else
    local port
    port=$(ip netns exec "$PG_NS_CLIENT" cat /proc/net/icmp |
      awk 'NR == 2 { split($2, a, ":"); print a[2] }')
    [[ -n $port ]] && echo $((16#$port))
  fi
}

# check_frame FRAME: rows 1 to 3 as the clean path shows them, each with as many answers as
# probes. Prints what differs.
check_frame() {
  local frame=$1 rows hop row want mark got snt rcv bad=0
  rows=$(pg_rows "$frame" | awk '{print $1}' | tr '\n' ' ')
  [[ $rows == "1 2 3 " ]] || { echo "rows '$rows', want '1 2 3 '"; return 1; }
  for hop in 1 2 3; do
    row=$(pg_row "$frame" "$hop")
    want=("" "$PG_NAME_R1" "$PG_NAME_R2" "$PG_NAME_TARGET")
    mark=no
    [[ $hop -eq 3 ]] && mark=yes
    got=$(pg_col "$row" host)
    [[ $got == "${want[hop]}" ]] || { echo "hop $hop host '$got', want '${want[hop]}'"; bad=1; }
    got=$(pg_col "$row" mark)
    [[ $got == "$mark" ]] || { echo "hop $hop check mark '$got', want '$mark'"; bad=1; }
    got=$(pg_col "$row" loss)
    [[ $got == "0.0%" ]] || { echo "hop $hop loss '$got', want '0.0%'"; bad=1; }
    snt=$(pg_col "$row" snt)
    rcv=$(pg_col "$row" rcv)
    [[ $snt == "$rcv" ]] || { echo "hop $hop sent $snt, received $rcv"; bad=1; }
    # About 7 s of rounds 100 ms apart; far fewer means probing stalled under the flood.
    [[ $snt =~ ^[0-9]+$ && $snt -ge 30 ]] ||
      { echo "hop $hop sent '$snt', want 30 or more"; bad=1; }
  done
  return $bad
}

# near_seq FILE: about the sequence number the program is at: the probes of its last frame's
# rows, and those of the first round beyond them (up to the 30 hops probed before the target
# answered).
near_seq() {
  local frame
  frame=$(pg_frame "$1") || { echo 1; return; }
  pg_rows "$frame" | awk '{ n++; s += $4 } END { s += 30 - n; print (s - 1) % 65535 + 1 }'
}

# run NAME KIND foreign|own quiet|busy [PREFIX...]: one traced run with a flood in the middle of
# it, under the capture.
run() {
  local name=$1 kind=$2 whose=$3 load=$4 i status f0 f1 rx0 rx1 d0 d1 t0 t1 id report n ok frame
  shift 4
  local out=$work/$name.out err=$work/$name.err dropfile=raw who
  [[ $kind == dgram ]] && dropfile=icmp
  [[ $load == busy ]] && pg_busy_start
  pg_wire_start "$name" || pg_fail "$name: no capture"
  # A background job of a script starts with SIGINT ignored; give the program the default.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$work/bin/pathgauge" \
    -i 100 -t 2000 "$PG_IP_TARGET" >"$out" 2>"$err" </dev/null &
  child=$!
  sleep 1.5
  id=$(ident "$kind")
  [[ $id =~ ^[0-9]+$ ]] || { pg_fail "$name: no identifier found for the program's socket"; }

  who=(--avoid-id "${id:-0}" --rate "${PG_FLOOD_RATE:-0}")
  [[ $whose == own ]] &&
    who=(--own-id "${id:-0}" --near-seq "$(near_seq "$out")" --rate "$own_rate")
  f0=$(frames "$out") rx0=$(rx_packets) d0=$(socket_drops "$dropfile") t0=$(date +%s.%N)
  ip netns exec "$PG_NS_FLOOD" "$tools/pg_flood" --dst "$PG_IP_CLIENT" --seconds "$flood_seconds" \
    --threads "$threads" "${who[@]}" \
    >"$work/$name.flood" 2>&1 &
  flooder=$!
  wait "$flooder" || pg_fail "$name: pg_flood failed: $(cat "$work/$name.flood")"
  flooder=
  f1=$(frames "$out") rx1=$(rx_packets) d1=$(socket_drops "$dropfile") t1=$(date +%s.%N)

  # Longer than an interval plus a round, so the last replies are in before the last frames.
  sleep 1.5
  pg_interrupt "$child"
  status=$?
  child=
  sleep 0.3  # the answers to the last probes are still on their way to the capture
  pg_wire_stop || pg_fail "$name: the capture failed: $(cat "$work/$name.wire.err")"
  pg_busy_stop
  ((status != 200)) || pg_fail "$name: still running 5 s after SIGINT"

  report=$(awk -v f="$(cat "$work/$name.flood")" -v rx=$((rx1 - rx0)) -v t0="$t0" -v t1="$t1" \
    -v fr=$((f1 - f0)) -v d=$((d1 - d0)) 'BEGIN {
      s = t1 - t0
      printf "%s; client received %d on its flood link (%.0f per second); %d frames in %.1f s; " \
        "socket drops +%d", f, rx, rx / s, fr, s, d }')
  echo "$name: $report"

  [[ $status -eq 0 ]] || pg_fail "$name: exit status $status, want 0"
  [[ -s $err ]] && pg_fail "$name: unexpected standard error: $(head -c 300 "$err")"
  # The screen is redrawn every 200 ms; half of that rate must survive the flood.
  ((f1 - f0 >= flood_seconds * 5 / 2)) ||
    pg_fail "$name: only $((f1 - f0)) frames during the ${flood_seconds} s flood"
  ((rx1 - rx0 > 0)) || pg_fail "$name: the flood never reached the client"

  # A lost reply leaves its hop's Rcv behind Snt for good, so one frame with every row even
  # proves that every probe sent before it was answered. A frame drawn while a round's probes are
  # on their way shows them unanswered, so look at the last three (rounds are 100 ms apart,
  # frames 200 ms). Answers a read holds while others join it are recorded before each frame.
  ok=0
  for n in 1 2 3; do
    frame=$(pg_frame "$out" "$n") || break
    if check_frame "$frame" >/dev/null; then
      ok=1
      break
    fi
  done
  if [[ $ok -eq 0 ]]; then
    pg_fail "$name: not every probe was answered (socket drops during the flood: $((d1 - d0)))"
    frame=$(pg_frame "$out") && check_frame "$frame"
    echo "--- $name: last frame"
    pg_frame "$out" || echo "(no frame)"
    echo "---"
  fi
  # Every answer the wire saw must be on the screen, the one in flight at the last frame aside.
  pg_wire_compare "$name" counts || pg_failed_above
}

# The raw socket sees every ICMP message of the namespace: the hard case.
run raw raw foreign quiet
# The datagram socket gets only what carries its identifier; the host is flooded all the same.
run dgram dgram foreign quiet "${pg_as_user[@]}"
# Messages with the program's own identifier reach either socket kind, and with every core busy
# the receiving thread is slow to drain them.
run raw-own-busy raw own busy
run dgram-own-busy dgram own busy "${pg_as_user[@]}"

pg_test_end
