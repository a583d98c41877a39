#!/usr/bin/env bash
# The README's sample screen still shows what the program draws: a new run in the namespace
# network, made as tools/readme_sample.sh makes the sample, has the same shape (the same title,
# headings, rule, rows, hosts, column positions, strip lengths and end mark; only the figures,
# the elapsed time and the heights of the history bars may differ).
#
# Usage: bash sample_screen_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

readme=$(dirname "${BASH_SOURCE[0]}")/../../README.md

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip nft ping sysctl perl" --work sample-test --net -- "$@"
readme_block=$(pg_sample_in "$readme") || {
  echo "FAIL: README.md has no sample screen between its markers"
  exit 1
}
block=$(pg_sample_capture "$bin" "$work/run.out") || {
  echo "FAIL: no sample screen from the run"
  exit 1
}
if ! diff <(pg_sample_shape <<<"$readme_block") <(pg_sample_shape <<<"$block") >"$work/diff"; then
  pg_fail "the README's sample screen differs from what the program draws now; run"
  echo "  sudo tools/readme_sample.sh <path to pathgauge>"
  echo "to write it anew. Shapes, README first (< README, > now):"
  cat "$work/diff"
fi
pg_test_end
