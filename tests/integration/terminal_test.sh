#!/usr/bin/env bash
# The live screen in a real terminal: runs the program in a 131 x 40 tmux pane inside a throwaway
# network namespace (only its loopback is up, so nothing leaves it and name lookups fail at once),
# reads the pane back and checks the title, the heading columns, the rule, the single row of
# 127.0.0.1 with its check mark, and the stop line after Ctrl+C.
#
# Usage: terminal_test.sh PATH-TO-PATHGAUGE. Without root or tmux: exit 77 (skipped), or under
# CI=true a failure.

set -u
export LC_ALL=C.UTF-8  # bash counts characters, not bytes, in ${s:i:n}

# This test builds its own one-namespace network.
# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip tmux sysctl" --work term -- "$@"

ns="pg-term-$$-$RANDOM"
ip netns add "$ns" || { echo "FAIL: cannot create namespace $ns"; exit 1; }
pg_at_exit "ip netns del '$ns'"
ip netns exec "$ns" ip link set lo up || { echo "FAIL: cannot bring up lo"; exit 1; }
ip netns exec "$ns" sysctl -q -w net.ipv4.icmp_ratelimit=0

status_file=$work/status
# The shell stays after the program, so the pane (and the stop line) outlives it; the pane's
# process group gets Ctrl+C, and a shell whose child did not die of it carries on.
pg_pane "$ns" 131 40 \
  "$(printf '%q' "$bin") 127.0.0.1; echo \$? > $(printf '%q' "$status_file"); sleep 60"
sleep 1.5

mapfile -t lines < <(pg_pane_text)
printf '%s\n' "${lines[@]:0:8}"

# Title: name, arrow, the label filled to 44, the clock, the hint.
title_re='^PathGauge  →  127\.0\.0\.1 {35}  00:0[0-9]  \[q\] quit *$'
[[ ${lines[0]} =~ $title_re ]] || pg_fail "title line: '${lines[0]}'"
[[ -z ${lines[1]// /} ]] || pg_fail "line 2 is not empty: '${lines[1]}'"

# Heading: every label at its screen columns (1-based first..last), left- or right-aligned.
heading=${lines[2]}
check_col() {  # LINE FIRST LAST TEXT ALIGN(l|r) WHAT
  local line=$1 first=$2 last=$3 text=$4 align=$5 what=$6
  local span=${line:first-1:last-first+1} pad
  pad=$(printf '%*s' $((last - first + 1 - ${#text})) '')
  if [[ $align == l ]]; then want="$text$pad"; else want="$pad$text"; fi
  [[ $span == "$want" ]] || pg_fail "$what: columns $first-$last hold '$span', want '$want'"
  [[ ${line:first-2:1} == " " ]] || pg_fail "$what: no blank before column $first"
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
[[ ${heading:0:2} == "  " ]] || pg_fail "heading does not start with two blanks"

rule="  $(printf '─%.0s' $(seq 129))"
[[ ${lines[3]%"${lines[3]##*[! ]}"} == "$rule" ]] || pg_fail "rule: '${lines[3]}'"

# The one row: hop 1, the loopback address or its name, the check mark in column 129.
row=${lines[4]}
[[ ${row:0:6} == "  1   " ]] || pg_fail "row 1: '${row:0:6}'"
host=${row:8:28}
host=${host%"${host##*[! ]}"}
[[ $host == 127.0.0.1 || $host == localhost ]] || pg_fail "row 1 host: '$host'"
[[ ${row:127:2} == " ✓" ]] || pg_fail "row 1 has no check mark at column 129: '${row:120}'"
[[ ${row:38:6} =~ ^\ *[0-9]+\.[0-9]%$ ]] || pg_fail "row 1 loss: '${row:38:6}'"
[[ -z ${lines[5]// /} ]] || pg_fail "line 6 is not empty (a second row?): '${lines[5]}'"
for ((i = 6; i < 12; i++)); do
  [[ -z ${lines[i]// /} ]] || pg_fail "line $((i + 1)) is not empty: '${lines[i]}'"
done

# Ctrl+C: the screen is cleared and shows only the stop line.
pg_tmux send-keys C-c
stopped=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  sleep 0.3
  if pg_tmux capture-pane -p | grep -qx 'pathgauge stopped\.'; then
    stopped=1
    break
  fi
done
if [[ $stopped -eq 1 ]]; then
  first=$(pg_tmux capture-pane -p | head -n 1)
  [[ $first == "pathgauge stopped." ]] || pg_fail "stop line is not at the top: '$first'"
  if pg_tmux capture-pane -p | grep -q 'PathGauge'; then pg_fail "the table is still visible after stop"; fi
  status=$(cat "$status_file")
  [[ $status == 0 ]] || pg_fail "exit status after C-c: '$status', want 0"
else
  pg_fail "no \"pathgauge stopped.\" after C-c"
  pg_tmux capture-pane -p
fi

pg_test_end
