#!/usr/bin/env bash
# Runs the test stages, each a workflow preset (configure, build, test): the Release build, the
# whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the fuzz targets for a bounded time. The whole-program tests (namespace networks, a real
# terminal) need root and report themselves skipped without it; under CI=true a test that cannot
# run fails instead, and so does a stage that finds no tests.
#
#   ./test.sh                 every stage; one alone is `cmake --workflow --preset release`
#   ./test.sh release asan    those stages
#   CMAKE_BUILD_PARALLEL_LEVEL=6 CTEST_PARALLEL_LEVEL=4 ./test.sh    at most 6 build jobs and
#                             4 tests at a time (both default to the number of processors)
set -euo pipefail
cd "$(dirname "$0")"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
stages=("$@")
((${#stages[@]} > 0)) || stages=(release asan tsan fuzz)

# Sanitizer and fuzzer reports name functions and lines only through llvm-symbolizer.
if [[ " ${stages[*]} " =~ \ (asan|tsan|fuzz)\  ]]; then
  symbolizer=$(command -v llvm-symbolizer || true)
  for s in /usr/lib/llvm-*/bin/llvm-symbolizer; do
    [[ -n $symbolizer ]] || [[ ! -x $s ]] || symbolizer=$s
  done
  if [[ -n $symbolizer ]]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
    export TSAN_SYMBOLIZER_PATH=$symbolizer
  elif [[ ${CI:-} == true ]]; then
    echo "llvm-symbolizer not found: sanitizer reports would have no readable stack" >&2
    exit 1
  else
    echo "warning: llvm-symbolizer not found; sanitizer stacks will show addresses only" >&2
  fi
fi

for stage in "${stages[@]}"; do
  echo "=== $stage"
  start=$SECONDS
  cmake --workflow --preset "$stage"
  echo "=== $stage: $((SECONDS - start)) s"
done
