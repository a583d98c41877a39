#!/usr/bin/env bash
# The live screen in a real terminal: runs the program in a 131 x 40 tmux pane inside a throwaway
# network namespace (only its loopback is up, so nothing leaves it and name lookups fail at once),
# reads the pane back and checks the title, the heading columns, the rule, the single row of
# 127.0.0.1 with its check mark, and the stop line after Ctrl+C.
#
# Usage: terminal_test.sh PATH-TO-PATHGAUGE. Without root or tmux: exit 77 (skipped), or under
# CI=true a failure.

set -u
bin=${1:?usage: terminal_test.sh PATH-TO-PATHGAUGE}
export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# Only for pg_skip and pg_require: this test builds its own one-namespace network.
# shellcheck source=tests/lib/netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/netns.sh"
pg_require ip tmux sysctl
if [[ ! -x $bin ]]; then
  echo "FAIL: no program at $bin"
  exit 1
fi

ns="pg-term-$$-$RANDOM"
sock="pg-term-$$-$RANDOM"
status_file=
cleanup() {
  ip netns exec "$ns" tmux -L "$sock" kill-server 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  [[ -n $status_file ]] && rm -f "$status_file"
}
trap cleanup EXIT

ip netns add "$ns" || { echo "FAIL: cannot create namespace $ns"; exit 1; }
ip netns exec "$ns" ip link set lo up || { echo "FAIL: cannot bring up lo"; exit 1; }
ip netns exec "$ns" sysctl -q -w net.ipv4.icmp_ratelimit=0

tx() { ip netns exec "$ns" tmux -L "$sock" "$@"; }

status_file=$(mktemp)
# The shell stays after the program, so the pane (and the stop line) outlives it; the pane's
# process group gets Ctrl+C, and a shell whose child did not die of it carries on.
tx -f /dev/null new-session -d -x 131 -y 40 \
  "$(printf '%q' "$bin") 127.0.0.1; echo \$? > $(printf '%q' "$status_file"); sleep 60" ||
  { echo "FAIL: cannot start tmux"; exit 1; }
sleep 1.5

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# -N keeps trailing spaces, so columns can be checked up to the line's end.
mapfile -t lines < <(tx capture-pane -p -N)
printf '%s\n' "${lines[@]:0:8}"

# Title: name, arrow, the label filled to 44, the clock, the hint.
title_re='^PathGauge  →  127\.0\.0\.1 {35}  00:0[0-9]  \[q\] quit *$'
[[ ${lines[0]} =~ $title_re ]] || fail "title line: '${lines[0]}'"
[[ -z ${lines[1]// /} ]] || fail "line 2 is not empty: '${lines[1]}'"

# Heading: every label at its screen columns (1-based first..last), left- or right-aligned.
heading=${lines[2]}
check_col() {  # LINE FIRST LAST TEXT ALIGN(l|r) WHAT
  local line=$1 first=$2 last=$3 text=$4 align=$5 what=$6
  local span=${line:first-1:last-first+1} pad
  pad=$(printf '%*s' $((last - first + 1 - ${#text})) '')
  if [[ $align == l ]]; then want="$text$pad"; else want="$pad$text"; fi
  [[ $span == "$want" ]] || fail "$what: columns $first-$last hold '$span', want '$want'"
  [[ ${line:first-2:1} == " " ]] || fail "$what: no blank before column $first"
}
check_col "$heading" 3 6 "Hop" l heading
check_col "$heading" 9 36 "Host" l heading
check_col "$heading" 39 44 "Loss%" r heading
check_col "$heading" 47 50 "Snt" r heading
check_col "$heading" 53 56 "Rcv" r heading
check_col "$heading" 59 65 "Last" r heading
check_col "$heading" 68 74 "Avg" r heading
check_col "$heading" 77 83 "Best" r heading
check_col "$heading" 86 92 "Wrst" r heading
check_col "$heading" 95 100 "StdD" r heading
check_col "$heading" 103 127 "History (25s window)" l heading
[[ ${heading:0:2} == "  " ]] || fail "heading does not start with two blanks"

rule="  $(printf '─%.0s' $(seq 129))"
[[ ${lines[3]%"${lines[3]##*[! ]}"} == "$rule" ]] || fail "rule: '${lines[3]}'"

# The one row: hop 1, the loopback address or its name, the check mark in column 129.
row=${lines[4]}
[[ ${row:0:6} == "  1   " ]] || fail "row 1: '${row:0:6}'"
host=${row:8:28}
host=${host%"${host##*[! ]}"}
[[ $host == 127.0.0.1 || $host == localhost ]] || fail "row 1 host: '$host'"
[[ ${row:127:2} == " ✓" ]] || fail "row 1 has no check mark at column 129: '${row:120}'"
[[ ${row:38:6} =~ ^\ *[0-9]+\.[0-9]%$ ]] || fail "row 1 loss: '${row:38:6}'"
[[ -z ${lines[5]// /} ]] || fail "line 6 is not empty (a second row?): '${lines[5]}'"
for ((i = 6; i < 12; i++)); do
  [[ -z ${lines[i]// /} ]] || fail "line $((i + 1)) is not empty: '${lines[i]}'"
done

# Ctrl+C: the screen is cleared and shows only the stop line.
tx send-keys C-c
stopped=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  sleep 0.3
  if tx capture-pane -p | grep -qx 'pathgauge stopped\.'; then
    stopped=1
    break
  fi
done
if [[ $stopped -eq 1 ]]; then
  first=$(tx capture-pane -p | head -n 1)
  [[ $first == "pathgauge stopped." ]] || fail "stop line is not at the top: '$first'"
  if tx capture-pane -p | grep -q 'PathGauge'; then fail "the table is still visible after stop"; fi
  status=$(cat "$status_file")
  [[ $status == 0 ]] || fail "exit status after C-c: '$status', want 0"
else
  fail "no \"pathgauge stopped.\" after C-c"
  tx capture-pane -p
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS"
