#!/usr/bin/env bash
# The screen on a console, laid out as a VT terminal shows it. pathgauge.exe traces the
# three-hop namespace network under wine with its output in a file (the bytes Linux writes); the
# replay tool writes them back through the program's console path to a console it plays, and
# gives the output mode the session set and the text the console received. That text goes into
# a tmux pane that takes LF as LF alone (stty -onlcr) where the mode holds
# DISABLE_NEWLINE_AUTO_RETURN, as the console does, and as CR LF where it does not. Every line of
# the last frame must then start in column 1 and hold the columns it holds on a terminal fed the
# bytes themselves; after the stop line and after an error line the cursor must be back in
# column 1. Both for a console that takes the flag and for one that refuses it. wine's own
# console returns to column 1 on every LF, so no run on it could show this.
#
# Usage: WINEPREFIX=<prefix> bash layout_test.sh <pathgauge.exe>; the replay tool,
# console_replay.exe, is beside it (or in PG_TOOLS_DIR). No wineserver of that prefix may run.
# Exit 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail
export LC_ALL=C.UTF-8 # tmux shows UTF-8, and bash counts characters in ${s:i:n}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
# shellcheck source=tests/windows/wine.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine.sh"
pg_test_begin --file --root "ip sysctl ping wine wineserver tmux perl" --work wine-layout -- "$@"
exe=$bin
replay=${PG_TOOLS_DIR:-$(dirname "$exe")}/console_replay.exe
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || pg_skip "WINEPREFIX names no wine prefix"
[[ -f $replay ]] || pg_skip "no console_replay.exe beside $exe (build the console_replay target)"
export WINEDEBUG=-all
pg_test_net
pg_wine_server || exit 1

pg_wine_until_marked "$work/run" "$exe" -i 100 -t 1000 "$PG_NAME_TARGET"
((pg_wine_status == 0)) || pg_fail "exit status $pg_wine_status after Ctrl+C, want 0"
pg_frame "$work/run.out" >/dev/null || pg_fail "no frame on the screen: $(head -c 2000 "$work/run.err")"
# A lookup that fails gives the error line (nothing answers for this name in the hosts file).
ip netns exec "$PG_NS_CLIENT" wine "$exe" nowhere.pathgauge.test >/dev/null 2>"$work/error.err" \
  </dev/null
[[ $(head -c 7 "$work/error.err") == "Error: " ]] ||
  pg_fail "no error line for an unknown name: $(head -c 200 "$work/error.err")"

# before_last FILE: FILE up to its last erase screen, the one before the stop line: what the
# screen holds at the last frame.
before_last() { perl -0777 -ne 'print substr($_, 0, rindex($_, "\e[2J"))' "$1"; }

# show FILE COLS ONLCR: FILE fed to a fresh COLS x 40 pane whose terminal adds a CR before each
# LF or not (onlcr, -onlcr); sets lines (the screen, a row a line) and cursor ("COL ROW",
# 0-based) once the pane has taken it all.
show() {
  local i shown
  shown=$work/shown.$RANDOM
  # A server of its own each time: a new session on a server still shutting down fails.
  if [[ -n $pg__pane_sock ]]; then
    pg_tmux kill-server 2>/dev/null
    pg__pane_sock=
  fi
  pg_pane "" "$2" 40 "stty $3 && cat $(printf '%q' "$1") && touch $shown && sleep 60"
  for ((i = 0; i < 50; i++)); do
    [[ -e $shown ]] && break
    sleep 0.1
  done
  [[ -e $shown ]] || pg_fail "the pane did not show $1"
  mapfile -t lines < <(pg_pane_text | sed 's/ *$//')
  cursor=$(pg_tmux display -p '#{cursor_x} #{cursor_y}')
}

# The last frame as a terminal shows the bytes themselves: the layout every console must match.
before_last "$work/run.out" >"$work/frame.bytes"
show "$work/frame.bytes" 140 onlcr
want=("${lines[@]}")
[[ ${want[0]} == PathGauge* && ${want[6]:0:4} == "  3 " ]] ||
  pg_fail "the frame on a terminal is not the title and three rows: $(printf '%s\n' "${want[@]:0:7}")"

for refuse in "" --refuse-deferred-break; do
  name=${refuse:---takes-every-mode}
  name=${name#--}
  ip netns exec "$PG_NS_CLIENT" wine "$replay" $refuse "$work/run.out" >"$work/$name.replay" 2>"$work/$name.replay.err" ||
    pg_fail "$name: the replay failed: $(head -c 500 "$work/$name.replay.err")"
  mode=$(head -n 1 "$work/$name.replay")
  [[ $mode =~ ^mode\ 0x[0-9a-f]{8}$ ]] || pg_fail "$name: no mode from the replay: $mode"
  mode=${mode#mode }
  # The mode the session set: escape sequences on, and the deferred line break where the console
  # takes it; a console without it breaks the line at its last column, so the rule needs one more.
  ((mode & 0x4)) || pg_fail "$name: mode $mode lacks ENABLE_VIRTUAL_TERMINAL_PROCESSING"
  if ((mode & 0x8)); then onlcr=-onlcr cols=131; else onlcr=onlcr cols=132; fi
  [[ -z $refuse ]] && ((!(mode & 0x8))) && pg_fail "$name: mode $mode lacks DISABLE_NEWLINE_AUTO_RETURN"
  tail -n +2 "$work/$name.replay" >"$work/$name.text"
  before_last "$work/$name.text" >"$work/$name.frame"

  show "$work/$name.frame" "$cols" "$onlcr"
  for ((i = 0; i < ${#want[@]}; i++)); do
    [[ ${lines[i]:-} == "${want[i]}" ]] || pg_fail "$name: line $((i + 1)) is
  '${lines[i]:-}', want
  '${want[i]}'"
  done
  if ((pg_failed)); then
    echo "--- $name: the console's screen ($onlcr, $cols columns)"
    printf '%s\n' "${lines[@]}"
  fi

  show "$work/$name.text" "$cols" "$onlcr"
  [[ ${lines[0]} == "pathgauge stopped." && $cursor == "0 1" ]] ||
    pg_fail "$name: after the stop line: '${lines[0]}', cursor at $cursor, want 0 1"

  ip netns exec "$PG_NS_CLIENT" wine "$replay" $refuse --stderr "$work/error.err" | tail -n +2 >"$work/$name.error"
  show "$work/$name.error" "$cols" "$onlcr"
  [[ ${lines[0]} == "$(head -n 1 "$work/error.err")" && $cursor == "0 1" ]] ||
    pg_fail "$name: after the error line: '${lines[0]}', cursor at $cursor, want 0 1"
done

pg_test_note="the last frame, the stop line and an error line start in column 1 on a console"
pg_test_note+=" that takes LF as LF alone, and where it refuses that mode"
pg_test_end
