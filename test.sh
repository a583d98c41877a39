#!/usr/bin/env bash
# Builds and runs every test: the Release build, then the whole suite again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz targets
# for a bounded time. The whole-program tests (namespace networks, a real terminal) need root and
# report themselves skipped without it.
#
#   ./test.sh            everything
#   ./test.sh release    only the Release build and its tests (a quick check)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
stages=("$@")
((${#stages[@]} > 0)) || stages=(release asan tsan fuzz)

for stage in "${stages[@]}"; do
  echo "=== $stage"
  case "$stage" in
    release | asan | tsan)
      cmake --preset "$stage"
      cmake --build --preset "$stage" -j "$jobs"
      ctest --preset "$stage" -j "$jobs"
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
