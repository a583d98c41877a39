#!/usr/bin/env bash
# Builds and runs every test: the Release build, then the whole suite again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz targets
# for a bounded time. The whole-program tests (namespace networks, a real terminal) need root and
# report themselves skipped without it; under CI=true a test that cannot run fails instead, and
# so does a stage that finds no tests.
#
#   ./test.sh            everything
#   ./test.sh release    only the Release build and its tests (a quick check)
#   PG_JOBS=8 ./test.sh  at most 8 jobs at a time
set -euo pipefail
cd "$(dirname "$0")"

jobs=${PG_JOBS:-$(nproc)}  # PG_JOBS: fewer build and test jobs on a shared machine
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
  case "$stage" in
    release | asan | tsan)
      cmake --preset "$stage"
      cmake --build --preset "$stage" -j "$jobs"
      ctest --preset "$stage" -j "$jobs" --no-tests=error
      ;;
    fuzz)
      fuzz/run.sh "${PG_FUZZ_SECONDS:-40}"
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
