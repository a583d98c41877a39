#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time on a copy of its seed corpus, so the
# corpus in the repository never grows. Usage: fuzz/run.sh [seconds per target, default 40].
# Exits non-zero on any crash, leak, timeout or sanitizer report; the input that did it is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-40}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target receive_fuzz options_fuzz >/dev/null

work=$(mktemp -d /tmp/pathgauge-fuzz.XXXXXX)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
run_target() {
  local name=$1 corpus=$2
  shift 2
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp fuzz/corpus/"$corpus"/* "$work/$name/corpus/"
  local log=$work/$name/log
  local rc=0
  build-fuzz/"$name" "$work/$name/corpus" -max_total_time="$seconds" -error_exitcode=99 \
    -timeout=10 -timeout_exitcode=98 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$@" >"$log" 2>&1 || rc=$?
  local execs rate
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if ((rc != 0)) || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:' "$log"; then
    echo "FAIL $name (exit $rc); log and crashing input in $work/$name"
    grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]+ ' "$log" | head -n 40 || true
    ls "$work/$name/artifacts"
    failed=1
  else
    echo "ok   $name: ${execs:-?} executions, ${rate:-?} exec/s in ${seconds}s"
  fi
}

run_target receive_fuzz receive -max_len=1500
run_target options_fuzz options -max_len=4096

if ((failed)); then
  exit 1
fi
rm -rf "$work"
