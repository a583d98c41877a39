#!/usr/bin/env bash
# Every test script under tests/ and completion/ is one that CTest runs: a script that no list
# names never runs, and guards nothing while its documents say it does. Reads the commands of
# this build's tests, as CTest itself gives them. The Windows scripts run under wine, as root, from
# .ci/windows.sh, which must name each of them or run them all; the VM's (tests/vm/) run as
# stages of .ci/run, on the release build, and .ci/run must name each of them.
#
# Usage: bash listed_test.sh <build folder> <source folder>. Exit 0 passed, 1 failed.
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)

commands=$(ctest --test-dir "$build" --show-only=json-v1)
bad=0
while IFS= read -r f; do
  if [[ $f == "$src"/tests/windows/* ]]; then
    grep -qF -e "${f#"$src"/}" -e 'tests/windows/*_test.sh' "$src/.ci/windows.sh" && continue
    echo "FAIL: ${f#"$src"/} is run by no line of .ci/windows.sh"
  elif [[ $f == "$src"/tests/vm/* ]]; then
    grep -qF -- "${f#"$src"/}" "$src/.ci/run" && continue
    echo "FAIL: ${f#"$src"/} is run by no line of .ci/run"
  else
    grep -qF -- "\"$f\"" <<<"$commands" && continue
    echo "FAIL: ${f#"$src"/} is run by no CTest test"
  fi
  bad=1
done < <(find "$src/tests" "$src/completion" -type f -name '*_test.sh' | sort)
exit "$bad"
