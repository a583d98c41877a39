#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus, so the corpus in the
# repository never grows; CTest runs it for each target of the fuzz build (`ctest --preset fuzz`).
# Exits non-zero on any crash, leak, timeout or sanitizer report; the input that did it is kept.
#
# Usage: fuzz/run.sh <fuzz target> <seed corpus folder> <seconds> [libFuzzer options...]
set -euo pipefail

target=${1:?usage: fuzz/run.sh <fuzz target> <seed corpus folder> <seconds> [options...]}
seeds=${2:?no seed corpus folder}
seconds=${3:?no time in seconds}
shift 3
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz/run.sh: '$seconds' is not a number of seconds" >&2
  exit 2
fi

name=$(basename "$target")
work=$(mktemp -d "/tmp/pathgauge-$name.XXXXXX")
mkdir "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log=$work/log
rc=0
"$target" "$work/corpus" -max_total_time="$seconds" -error_exitcode=99 -timeout=10 \
  -timeout_exitcode=98 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" >"$log" 2>&1 || rc=$?
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
if ((rc != 0)) || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:' "$log"; then
  echo "FAIL $name (exit $rc); log and crashing input in $work"
  grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]+ ' "$log" | head -n 40 || true
  ls "$work/artifacts"
  exit 1
fi
echo "ok   $name: ${execs:-?} executions, ${rate:-?} exec/s in ${seconds}s"
rm -rf "$work"
