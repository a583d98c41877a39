# shellcheck shell=bash
# Sourced by the integration tests: reads the live screen back out of a captured standard output.
#
# Every frame begins with cursor home "\033[H"; the run loop also writes erase screen "\033[2J"
# before the first frame and after the last, then the stop line. A frame here is the text between
# two cursor homes that holds the title, with colour and erase sequences removed.

# pg_frame FILE [N]: the N-th frame from the end (1, the default, is the last one) on stdout.
# Fails when the capture has fewer than N frames.
pg_frame() {
  awk -v n="${2:-1}" '
    BEGIN { RS = sprintf("%c[[]H", 27); esc = sprintf("%c", 27) }
    {
      s = $0
      gsub(esc "[[][0-9;]*[A-Za-z]", "", s)
      if (index(s, "PathGauge") == 1) frames[++count] = s
    }
    END {
      if (count < n) exit 1
      printf "%s", frames[count - n + 1]
    }' "$1"
}

# pg_rows FRAME: the hop rows of a frame, one per line (lines that start with two blanks and a
# hop number).
pg_rows() { printf '%s\n' "$1" | grep -E '^  [0-9]+ ' || true; }

# pg_sent FRAME: the probes sent over all hops of a frame, the sum of its Snt column.
pg_sent() {
  local row sum=0
  while IFS= read -r row; do sum=$((sum + $(pg_col "$row" snt))); done < <(pg_rows "$1")
  echo "$sum"
}

# pg_row FRAME HOP: the row of hop HOP; fails when the frame has none.
pg_row() { printf '%s\n' "$1" | grep -E "^  $2 +" | head -n 1 | grep .; }

# pg_col ROW NAME: one column of a row, blanks trimmed. Columns sit at fixed screen positions
# (1-based: Hop 3-6, Host 9-36, Loss 39-44, Snt 47-50, Rcv 53-56, Last 59-65, Avg 68-74,
# Best 77-83, Wrst 86-92, StdD 95-100); all of them are ASCII, so bytes and columns agree.
# "mark" gives "yes" when the row ends in the check mark, else "no".
pg_col() {
  local row=$1 start len v
  case $2 in
    hop) start=3 len=4 ;;
    host) start=9 len=28 ;;
    loss) start=39 len=6 ;;
    snt) start=47 len=4 ;;
    rcv) start=53 len=4 ;;
    last) start=59 len=7 ;;
    avg) start=68 len=7 ;;
    best) start=77 len=7 ;;
    wrst) start=86 len=7 ;;
    stdd) start=95 len=6 ;;
    mark)
      # U+2713 in UTF-8, spelled as bytes so the test does not depend on the locale
      if [[ $row == *" "$'\xe2\x9c\x93' ]]; then echo yes; else echo no; fi
      return 0
      ;;
    *)
      echo "pg_col: unknown column $2" >&2
      return 1
      ;;
  esac
  v=${row:start-1:len}
  v=${v#"${v%%[![:space:]]*}"}
  v=${v%"${v##*[![:space:]]}"}
  printf '%s\n' "$v"
}

# pg_check_path FRAME PREFIX HOST1 HOST2 HOST3: the rows of hops 1 to 3 show these hosts, each
# with replies, and hop 3 carries the end mark. Each failure goes to pg_fail (harness.sh), its
# message led by PREFIX.
pg_check_path() {
  local frame=$1 prefix=$2 hop row host want
  shift 2
  for hop in 1 2 3; do
    want=${*:hop:1}
    row=$(pg_row "$frame" "$hop") || {
      pg_fail "${prefix}no row for hop $hop"
      continue
    }
    host=$(pg_col "$row" host)
    [[ $host == "$want" ]] || pg_fail "${prefix}hop $hop host '$host', want $want"
    [[ $(pg_col "$row" rcv) =~ ^[1-9][0-9]*$ ]] || pg_fail "${prefix}hop $hop has no replies: $row"
  done
  [[ $(pg_col "$(pg_row "$frame" 3)" mark) == yes ]] || pg_fail "${prefix}hop 3 is not marked as the end"
}
