#!/usr/bin/env bash
# Names with terminal control sequences in a real terminal. On the four-namespace network the
# client's hosts file names the first router and the target with texts that would set the window
# title and clear the screen; the target is given by such a name, too. The program runs in a
# 131 x 40 tmux pane inside the client namespace. The pane must show the names escaped, in their
# columns, and its title must be the one the test set.
#
# Usage: hostile_name_test.sh PATH-TO-PATHGAUGE. Exit 77 (skipped) without root or tmux.

set -uo pipefail
export LC_ALL=C.UTF-8 # bash counts characters, not bytes, in ${s:i:n}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip tmux ping" --work hostile --net -- "$@"

esc=$'\e' bel=$'\a'
r1_name="evil${esc}]0;owned${bel}${esc}[2Jname"
target_name="tgt${esc}]2;owned-too${bel}${esc}[2J"
# What the screen shows for them: the Host column cuts the first to 25 bytes and "...", keeping
# the last escape whole; the second is 28 bytes shown, the column's limit, and stays whole.
r1_shown='evil\x1b]0;owned\a\x1b[2J...'
target_shown='tgt\x1b]2;owned-too\a\x1b[2J'

# The first name of an address is its reverse name; the hostile one comes first.
hosts=/etc/netns/$PG_NS_CLIENT/hosts
if ! {
  printf '%s %s\n' "$PG_IP_R1" "$r1_name" "$PG_IP_TARGET" "$target_name"
  cat "$hosts"
} >"$hosts.new" || ! mv "$hosts.new" "$hosts"; then
  echo "FAIL: cannot write $hosts"
  exit 1
fi

# The pane runs a bash script, as the target's bytes need bash's quoting. The program starts half
# a second after the pane, so the pane's title is set before anything could change it. Stopping
# is the terminal test's business: here the program ends with the tmux server.
printf 'sleep 0.5\nexec %q %q\n' "$bin" "$target_name" >"$work/run.sh"
pg_pane "$PG_NS_CLIENT" 131 40 "bash $(printf '%q' "$work/run.sh")"
pg_tmux select-pane -T pathgauge-test-title || {
  echo "FAIL: cannot set the pane title"
  exit 1
}

# Until both names are on the screen (they come from the hosts file, at once), 10 s at most.
for _ in $(seq 50); do
  sleep 0.2
  mapfile -t lines < <(pg_pane_text)
  [[ $(pg_col "${lines[4]:-}" host) == "$r1_shown" &&
    $(pg_col "${lines[6]:-}" host) == "$target_shown" ]] && break
done
title=$(pg_tmux display-message -p '#{pane_title}')
[[ $title == pathgauge-test-title ]] || pg_fail "the pane title changed to '$title'"

# The title's label is the escaped target and its address; nothing cleared the screen, so the
# heading and the rule are still in place above the rows.
want_title="PathGauge  →  $target_shown ($PG_IP_TARGET)"
[[ ${lines[0]} == "$want_title"* ]] || pg_fail "title line: '${lines[0]}', want it to start '$want_title'"
[[ ${lines[2]} == "  Hop   Host "* ]] || pg_fail "line 3 is not the heading: '${lines[2]}'"
[[ ${lines[3]} == "  ───"* ]] || pg_fail "line 4 is not the rule: '${lines[3]}'"

check_row() { # LINE-INDEX HOP WANT-HOST
  local row=${lines[$1]}
  [[ $(pg_col "$row" hop) == "$2" ]] || pg_fail "row $2: '${row:0:6}'"
  [[ $(pg_col "$row" host) == "$3" ]] || pg_fail "row $2 host: '${row:8:28}', want '$3'"
  # The host column is 28 characters as shown, so the loss sits in columns 39 to 44.
  [[ ${row:36:2} == "  " && $(pg_col "$row" loss) =~ ^[0-9]+\.[0-9]%$ ]] ||
    pg_fail "row $2: no loss in columns 39-44: '${row:36:8}'"
}
check_row 4 1 "$r1_shown"
check_row 6 3 "$target_shown"
[[ $(pg_col "${lines[6]}" mark) == yes ]] || pg_fail "row 3 has no check mark: '${lines[6]:120}'"

((pg_failed == 0)) || printf '%s\n' "${lines[@]:0:8}"
pg_test_end
