#!/usr/bin/env bash
# Soak run: PathGauge with -i 0 on the three-hop namespace network until more than 65,535 probes
# have gone out, so the sequence counter has wrapped at least once. Samples the resident set
# every few seconds and, at the end, checks the last screen: rows 1 to 3 of the clean path, no
# hop with more answers than probes, no loss (the network is clean).
#
#   sudo bash bench/soak.sh <path to pathgauge>
#
# Environment: PG_PROBES (default 70000, the total to reach), PG_SAMPLE (seconds between
# samples, default 5), PG_LIMIT (seconds before giving up, default 900).
set -uo pipefail

want=${PG_PROBES:-70000}
every=${PG_SAMPLE:-5}
limit=${PG_LIMIT:-900}

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/lib/harness.sh"
pg_test_begin --program --root "ip ping sysctl" --work soak --net -- "$@"

# Counts outgrow their 4-column fields past 9999 and push the rest of the row to the right, so
# rows are split at blanks here: hop, host, loss, Snt, Rcv (every host on this network is one
# responder with one name).
field() { printf '%s\n' "$1" | awk -v i="$2" '{ print $i }'; }

# sent FRAME: the sum of the Snt column.
sent() { pg_rows "$1" | awk '{ t += $4 } END { print t + 0 }'; }

env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$bin" -m 3 -i 0 "$PG_IP_TARGET" \
  >"$work/out" 2>"$work/err" </dev/null &
child=$!
start=$SECONDS
samples=()
total=0
while ((SECONDS - start < limit)); do
  sleep "$every"
  kill -0 "$child" 2>/dev/null || { echo "FAIL: pathgauge ended early"; cat "$work/err"; exit 1; }
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$child/status")
  frame=$(pg_frame "$work/out") || continue
  total=$(sent "$frame")
  samples+=("$((SECONDS - start))s:${rss}kB:$total")
  ((total > want)) && break
done
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$child/status")
# One more moment, so the probes counted last are answered before the last frames.
sleep 0.5
kill -INT "$child"
wait "$child"
status=$?
child=
took=$((SECONDS - start))

echo "RSS samples (elapsed:VmRSS:probes sent):"
printf '  %s\n' "${samples[@]}"
awk -v s="${samples[*]}" -v hwm="$hwm" 'BEGIN {
  n = split(s, a, " ")
  for (i = 1; i <= n; i++) {
    split(a[i], f, ":"); v = f[2] + 0
    if (i == 1 || v < lo) lo = v
    if (i == 1 || v > hi) hi = v
    if (i == 2) second = v
  }
  printf "VmRSS %d..%d kB over %d samples (%d kB above the second sample at most); " \
    "VmHWM %d kB\n", lo, hi, n, hi - second, hwm
}'

((total > 65535)) || pg_fail "only $total probes in $took s, the counter never wrapped"
[[ $status -eq 0 ]] || pg_fail "exit status $status"
[[ -s $work/err ]] && pg_fail "standard error: $(head -c 300 "$work/err")"

# The last frame: consistent counts, at most the one probe of the round in flight missing per hop.
frame=$(pg_frame "$work/out") || { echo "FAIL: no frame"; exit 1; }
final=$(sent "$frame")
echo "last frame ($final probes sent in about $took s):"
printf '%s\n' "$frame"
hops=$(pg_rows "$frame" | awk '{print $1}' | tr '\n' ' ')
[[ $hops == "1 2 3 " ]] || pg_fail "rows '$hops', want '1 2 3 '"
names=("" "$PG_NAME_R1" "$PG_NAME_R2" "$PG_NAME_TARGET")
for hop in 1 2 3; do
  row=$(pg_row "$frame" "$hop") || continue
  host=$(field "$row" 2) loss=$(field "$row" 3) snt=$(field "$row" 4) rcv=$(field "$row" 5)
  [[ $host == "${names[hop]}" ]] || pg_fail "hop $hop host '$host'"
  [[ $snt =~ ^[0-9]+$ && $rcv =~ ^[0-9]+$ ]] || { pg_fail "hop $hop counts '$snt' '$rcv'"; continue; }
  ((rcv <= snt)) || pg_fail "hop $hop received $rcv of $snt"
  # at most the one probe of the round in flight
  ((snt - rcv <= 1)) || pg_fail "hop $hop: $((snt - rcv)) probes unanswered (loss $loss)"
  expect=$(awk -v s="$snt" -v r="$rcv" 'BEGIN { printf "%.1f%%", (s - r) * 100 / s }')
  [[ $loss == "$expect" ]] || pg_fail "hop $hop loss '$loss', $snt sent and $rcv received give $expect"
done
# A lost reply keeps its hop's Rcv behind Snt for good, while a probe in flight does so only for
# the moment of one frame: one of the last frames with Snt == Rcv on every row shows that every
# probe sent before it was answered.
even=0
for n in 1 2 3 4 5; do
  f=$(pg_frame "$work/out" "$n") || break
  if pg_rows "$f" | awk '$4 != $5 { uneven = 1 } END { exit uneven }'; then
    even=$n
    break
  fi
done
((even > 0)) || pg_fail "none of the last five frames has Snt == Rcv on every row: replies were lost"
((even > 0)) && echo "frame $even from the end has every probe answered"
pg_test_note="$final probes, the sequence counter wrapped"
pg_test_end
