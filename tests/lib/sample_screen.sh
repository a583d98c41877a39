# shellcheck shell=bash
# Sourced by tools/readme_sample.sh and sample_screen_test.sh: the README's sample screen, taken
# from a real run in the namespace network, and its shape, which two runs share however their
# times differ.
#
# The README holds the sample between two marker lines, as a fenced block whose first line is
# the command that was run:
#
#   <!-- sample screen: begin ... -->
#   ```text
#   $ pathgauge -i 100 -t 500 target.pathgauge.test
#   PathGauge  ...
#   ```
#   <!-- sample screen: end -->
#
# Needs netns.sh and screen.sh sourced first, and pg_net_up done.

PG_SAMPLE_BEGIN='<!-- sample screen: begin (written by tools/readme_sample.sh from a real run in the test network; do not edit by hand) -->'
PG_SAMPLE_END='<!-- sample screen: end -->'
PG_SAMPLE_ARGS=(-i 100 -t 500 "$PG_NAME_TARGET")

# pg_sample_capture BINARY OUT: traces the target for 5 s (about 45 rounds, so every history
# strip is full), then Ctrl+C; prints the block (the command line, then the second-to-last
# frame, which was surely written whole) without colours or trailing blanks. Fails, saying why,
# when the run does not draw a frame.
pg_sample_capture() {
  local bin=$1 out=$2 pid frame
  # r2 drops every third Time Exceeded it sends, as a router that rate-limits them does (the
  # README's "loss at a middle hop only"); the test network's own routers never limit them.
  ip netns exec "$PG_NS_R2" nft -f - <<'EOF' || {
table ip pg_sample {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type time-exceeded numgen inc mod 3 == 0 drop
  }
}
EOF
    echo "sample screen: nft in r2 failed" >&2
    return 1
  }
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$bin" "${PG_SAMPLE_ARGS[@]}" \
    >"$out" 2>"$out.err" </dev/null &
  pid=$!
  sleep 5
  pg_interrupt "$pid" || {
    echo "sample screen: pathgauge ended with status $?: $(head -c 500 "$out.err")" >&2
    return 1
  }
  frame=$(pg_frame "$out" 2) || {
    echo "sample screen: no frame on standard output: $(head -c 500 "$out.err")" >&2
    return 1
  }
  printf '$ pathgauge %s\n' "${PG_SAMPLE_ARGS[*]}"
  printf '%s\n' "$frame" | sed -e 's/[[:space:]]*$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# pg_sample_shape: standard input with what differs between runs made equal: the elapsed time,
# each figure (columns 37 to 100; they are right-aligned, so a blank run ending in "#" at the
# figure's last column keeps where each column ends) and each history cell, whatever its height.
pg_sample_shape() {
  LC_ALL=C perl -pe '
    s/\b\d\d:\d\d\b/MM:SS/ if $. == 2;
    if (/^  \d+ /) {
      my $figures = substr($_, 36, 64);
      $figures =~ s/( *)(\S+)/" " x (length($1) + length($2) - 1) . "#"/ge;
      substr($_, 36, 64) = $figures;
      s/\xe2\x96[\x81-\x88]/~/g;
    }'
}

# pg_sample_in FILE: the block between the markers in FILE, fences left out; fails when FILE
# has no such block.
pg_sample_in() {
  awk -v b="$PG_SAMPLE_BEGIN" -v e="$PG_SAMPLE_END" '
    $0 == b { s = 1; next }
    $0 == e { if (s) done = 1; s = 0 }
    s && !/^```/ { print }
    END { exit !done }' "$1"
}

# pg_sample_replace FILE BLOCK: FILE with the block between the markers replaced by BLOCK.
pg_sample_replace() {
  local file=$1 block=$2 tmp
  tmp=$(mktemp "$file.XXXXXX") || return 1
  PG_BLOCK=$block awk -v b="$PG_SAMPLE_BEGIN" -v e="$PG_SAMPLE_END" '
    $0 == b { print; print "```text"; print ENVIRON["PG_BLOCK"]; print "```"; s = 1; found = 1; next }
    $0 == e { s = 0 }
    !s { print }
    END { exit !found }' "$file" >"$tmp" || {
    rm -f "$tmp"
    echo "sample screen: $file has no line '$PG_SAMPLE_BEGIN'" >&2
    return 1
  }
  cat "$tmp" >"$file"  # in place, so the file keeps its mode and owner
  rm -f "$tmp"
}
