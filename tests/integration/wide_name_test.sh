#!/usr/bin/env bash
# Names that are wide, combine, or would reorder or hide text, in a real terminal. On the
# four-namespace network the client's hosts file names the routers and the target; in three
# rounds the program runs in a 131 x 40 tmux pane with a new set of names: CJK, a stack of
# combining marks, emoji, fullwidth letters, spacing marks, bidi controls, zero-width and format
# characters, private-use, unassigned and noncharacter code points, and marks with nothing
# before them. Every row's columns must line up with the heading, counted in terminal columns
# (by the C library's wcwidth, as tmux counts them), and the names must show as expected.
#
# Usage: wide_name_test.sh PATH-TO-PATHGAUGE. Exit 77 (skipped) without root or tmux.

set -uo pipefail
export LC_ALL=C.UTF-8 # bash and wc count characters and columns, not bytes

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip tmux ping wc" --work wide --net -- "$@"

hosts=/etc/netns/$PG_NS_CLIENT/hosts
# Not beside the hosts file: ip netns exec mounts every file of that folder over /etc.
cp "$hosts" "$work/hosts.orig" || {
  echo "FAIL: cannot copy $hosts"
  exit 1
}
# shows GOT WANT: the text on the screen is the one wanted.
shows() {
  if [[ $2 == glob:* ]]; then
    # shellcheck disable=SC2053 # after "glob:", WANT is a pattern
    [[ $1 == ${2#glob:} ]]
  else
    [[ $1 == "$2" ]]
  fi
}

# Terminal columns of a text, as the C library's wcwidth counts them.
cols() { printf '%s' "$1" | wc -L; }

u() { printf '%b' "$1"; } # \u and \U escapes, spelled in the test as printf's %b reads them

a13="a$(for _ in $(seq 13); do u '\u0301'; done)"

# Each round: the names of r1, r2 and the target, then what the Host column and the title's
# label must show for them (escapes as literal text; "glob:" before a pattern to match). tmux
# keeps at most 21 bytes in a cell, so of 13 stacked accents it shows the first 10.
rounds=(
  # 9 ideographs: 27 bytes, 18 columns; 'a' and 13 combining acute accents: 27 bytes, 1 column;
  # accented, CJK and an emoji in the title.
  "$(u '\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b')"
  "$a13"
  "$(u 'e\u0301t\u4f8b-\U0001F600')"
  "$(u '\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b\u4f8b')"
  "glob:a$(u '\u0301\u0301\u0301')*"
  "$(u 'e\u0301t\u4f8b-\U0001F600')"

  # bidi override and isolates; zero-width characters and the byte order mark; a mark with
  # nothing before it and the line separator in the title.
  "$(u 'r\u202eoot\u2066x\u2069')"
  "$(u 'zw\u200b\u200d\u2060\ufeff')"
  "$(u '\u0301lone\u2028')"
  'r\u202eoot\u2066x\u2069'
  'zw\u200b\u200d\u2060\ufeff'
  '\u0301lone\u2028'

  # private use, unassigned, a noncharacter; spacing marks after their letters; fullwidth
  # letters, an emoji and an ideograph in the title.
  "$(u 'pua\ue000-\u0378\ufdd0')"
  "$(u '\u0915\u0903\u0915\u093f.x')"
  "$(u '\uff21\uff22\U0001F600\u4f8b')"
  'pua\ue000-\u0378\ufdd0'
  "$(u '\u0915\u0903\u0915\u093f.x')"
  "$(u '\uff21\uff22\U0001F600\u4f8b')"
)

# The heading's columns, 1-based last columns of the right-aligned labels; rows must put their
# figures' last characters in the same columns.
heading_ends=(44 50 56 65 74 83 92 100) # Loss% Snt Rcv Last Avg Best Wrst StdD

# check_line WHAT LINE: the figures after the Host column end in the heading's columns.
check_line() {
  local what=$1 line=$2 i end rest
  # The part after the Host column is ASCII, with the strip and the mark after it: split it at
  # the loss, the first field ending in '%'.
  if [[ ! $line =~ ^(.*[^ ])(\ +[0-9.]+%|\ +Loss%)(.*)$ ]]; then
    pg_fail "$what: no loss field in '$line'"
    return
  fi
  end=$(cols "${BASH_REMATCH[1]}${BASH_REMATCH[2]}")
  ((end == 44)) || pg_fail "$what: Loss% ends in column $end, not 44: '$line'"
  # The other figures: each two blanks after the previous one, right-aligned, ASCII only.
  rest=${BASH_REMATCH[3]}
  for ((i = 1; i < ${#heading_ends[@]}; i++)); do
    local width=$((heading_ends[i] - heading_ends[i - 1]))
    local field=${rest:0:width}
    [[ $field =~ ^\ \ +[^\ ]+$ ]] ||
      pg_fail "$what: column ending at ${heading_ends[i]} holds '$field'"
    rest=${rest:width}
  done
  # Whatever follows (the strip, the mark) must not pass column 129: the row never wraps.
  end=$(cols "${line%"${line##*[! ]}"}")
  ((end <= 129)) || pg_fail "$what: $end columns wide"
}

for ((r = 0; r < ${#rounds[@]}; r += 6)); do
  n1=${rounds[r]} n2=${rounds[r + 1]} nt=${rounds[r + 2]}
  s1=${rounds[r + 3]} s2=${rounds[r + 4]} st=${rounds[r + 5]}
  if ! {
    printf '%s %s\n' "$PG_IP_R1" "$n1" "$PG_IP_R2" "$n2" "$PG_IP_TARGET" "$nt"
    cat "$work/hosts.orig"
  } >"$hosts"; then
    echo "FAIL: cannot write $hosts"
    exit 1
  fi
  printf 'exec %q -i 200 %q\n' "$bin" "$nt" >"$work/run.sh"
  pg_pane "$PG_NS_CLIENT" 131 40 "bash $(printf '%q' "$work/run.sh")"
  # Until all three names are on the screen (the hosts file answers at once), 10 s at most.
  ok=0
  for _ in $(seq 50); do
    sleep 0.2
    mapfile -t lines < <(pg_pane_text)
    read -r _ h1 _ <<<"${lines[4]:-}"
    read -r _ h2 _ <<<"${lines[5]:-}"
    read -r _ h3 _ <<<"${lines[6]:-}"
    if shows "$h1" "$s1" && shows "$h2" "$s2" && shows "$h3" "$st"; then
      ok=1
      break
    fi
  done
  what="round $((r / 6 + 1))"
  ((ok)) || pg_fail "$what: the rows show '${h1:-}', '${h2:-}', '${h3:-}'; want '$s1', '$s2', '$st'"

  # The title: the label filled to 44 columns, so the clock starts in column 61.
  want_title="PathGauge  →  $st ($PG_IP_TARGET)"
  if [[ ${lines[0]} =~ ^(.*)\ \ ([0-9]{2}:[0-9]{2})\ \ \[q\]\ quit ]]; then
    prefix=${BASH_REMATCH[1]}
    [[ $prefix == "$want_title"* || $st == glob:* ]] || pg_fail "$what: title '${lines[0]}', want '$want_title'"
    end=$(cols "$prefix")
    ((end == 58)) || pg_fail "$what: the title's label ends in column $end, not 58: '${lines[0]}'"
  else
    pg_fail "$what: no clock in the title: '${lines[0]}'"
  fi
  check_line "$what heading" "${lines[2]}"
  for row in 4 5 6; do
    check_line "$what row $((row - 3))" "${lines[row]}"
  done
  [[ ${lines[6]} == *" ✓"* ]] || pg_fail "$what: row 3 has no check mark"
  if ((pg_failed)); then
    printf '%s\n' "${lines[@]:0:8}"
    break
  fi
done

pg_test_end
