#!/usr/bin/env bash
# The lint stage: the layout (clang-format), which folder includes which, that every source file
# is in a build list (one left out is silently not built), clang-tidy's checks
# (.clang-tidy) and shellcheck. Every step runs even after one has failed, so that one run shows
# all there is to mend; the exit status is 1 if any step found something.
#
#   tools/lint.sh                               every step
#   tools/lint.sh format layers                 only these steps (format, layers, lists, tidy, shell)
#   CMAKE_BUILD_PARALLEL_LEVEL=2 tools/lint.sh  clang-tidy on at most 2 files at a time
#
# clang-tidy reads the compile commands of a Release build configured (never built) in
# build-lint/. That build is Linux's: src/platform/windows/ gets the layout and include checks
# only. The fuzz targets, compiled only by a clang fuzz build, borrow their module's commands.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
steps=("$@")
((${#steps[@]} > 0)) || steps=(format layers lists tidy shell)

mapfile -t cxx < <(find src tests -type f \( -name '*.cc' -o -name '*.h' \) | sort)

# Which folders' headers the code of each folder may include, besides its own. The layers run
# main -> display -> tracer -> hop -> util; platform, the operating system's, sits beside them
# for tracer and main, and the hop and the display take the address type from it. An entry
# ending in .h admits that header alone; a row for one file widens the rule for that file (the
# frame's benchmark writes the frame as the run loop does; the Windows console tools play a
# console). Tests, benchmarks and fuzz targets (*_test.cc, *_bench.cc, *_fuzz.cc) may also
# include testing/, the fakes and canned packets.
layers='
util
platform                util
platform/linux          platform util
platform/linux/sandbox  platform/linux platform util
platform/windows        platform util
hop                     platform/ipv4.h util
tracer                  hop platform util
display                 tracer hop platform/ipv4.h util
main                    display tracer hop platform util
testing                 tracer hop platform util
tests/tools             testing platform/linux platform util
display/frame_bench.cc  platform/console.h
testing/console_recorder.h  platform/windows
testing/console_replay.cc   platform/windows
'

check_layers() {
  awk -v table="$layers" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        m = split(rows[i], w, " ")
        if (m == 0) continue
        known[w[1]] = 1
        for (j = 2; j <= m; j++) allowed[w[1], w[j]] = 1
      }
    }
    FNR == 1 {
      file = FILENAME
      sub(/^src\//, "", file)
      folder = file
      sub(/\/[^\/]*$/, "", folder)
      test = FILENAME ~ /_(test|bench|fuzz)\.cc$/
      if (!(folder in known)) {
        printf "%s: the folder %s is not in the layer table (tools/lint.sh)\n", FILENAME, folder
        bad = 1
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      inc = $0
      sub(/^[^"]*"/, "", inc)
      sub(/".*$/, "", inc)
      dir = inc
      if (!sub(/\/[^\/]*$/, "", dir)) dir = ""
      if (dir == folder || ((folder, dir) in allowed) || ((folder, inc) in allowed)) next
      if (((file, dir) in allowed) || ((file, inc) in allowed)) next
      if (test && dir == "testing") next
      printf "%s:%d: %s may not include \"%s\"\n", FILENAME, FNR, folder, inc
      bad = 1
    }
    END { exit bad }
  ' "${cxx[@]}"
}

# Every .cc below src/ and tests/ is named in the CMakeLists.txt of its folder or of a folder
# above it (main.cc is the program's own, named by src/CMakeLists.txt).
# Every source file and every test script is named by a list: a CMakeLists.txt of its folder or
# above, tests/CMakeLists.txt for any script, or for the Windows scripts, which run under wine as
# root, .ci/windows.sh, and for the VM's (tests/vm/), which run as stages, .ci/run. One that no
# list names is silently never built or never run.
check_lists() {
  local f dir what bad=0
  local -a scripts
  mapfile -t scripts < <(find tests completion -type f -name '*_test.sh' | sort)
  for f in "${cxx[@]}" "${scripts[@]}"; do
    case $f in
      *.cc) what="nothing builds it" ;;
      *.sh) what="nothing runs it" ;;
      *) continue ;;
    esac
    if [[ $f == tests/windows/* ]]; then
      grep -qF -e "$f" -e 'tests/windows/*_test.sh' .ci/windows.sh && continue
    elif [[ $f == tests/vm/* ]]; then
      grep -qF -- "$f" .ci/run && continue
    elif [[ $f == *.sh ]] && grep -qF -- "/$(basename "$f")" tests/CMakeLists.txt; then
      continue
    else
      dir=$(dirname "$f")
      while :; do
        [[ -f $dir/CMakeLists.txt ]] && grep -qw -- "$(basename "$f")" "$dir/CMakeLists.txt" && continue 2
        [[ $dir == . ]] && break
        dir=$(dirname "$dir")
      done
    fi
    echo "$f: in no list of its folder or above, so $what"
    bad=1
  done
  return "$bad"
}

# The compile commands of the Release build, and one for each fuzz target: its module's, with
# the file swapped.
compile_commands() {
  mkdir -p build-lint
  cmake -S . -B build-lint -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DBUILD_TESTING=ON -DPG_BENCH=ON --no-warn-unused-cli \
    >build-lint/configure.log 2>&1 || {
    cat build-lint/configure.log >&2
    return 1
  }
  python3 - "$root" build-lint/compile_commands.json <<'EOF'
import glob, json, os, sys
root, path = sys.argv[1], sys.argv[2]
with open(path) as f:
    entries = json.load(f)
have = {os.path.normpath(e["file"]) for e in entries}
for fuzz in sorted(glob.glob(os.path.join(root, "src", "**", "*_fuzz.cc"), recursive=True)):
    if fuzz in have:
        continue
    folder = os.path.dirname(fuzz)
    donor = next((e for e in entries if os.path.dirname(e["file"]) == folder
                  and not e["file"].endswith(("_test.cc", "_bench.cc"))), None)
    if donor is None:
        sys.exit(f"no compile command in {folder} to lend {fuzz}")
    old = os.path.relpath(donor["file"], root)
    new = os.path.relpath(fuzz, root)
    entries.append(dict(donor, file=fuzz, command=donor["command"].replace(old, new)))
with open(path, "w") as f:
    json.dump(entries, f, indent=2)
EOF
}

# The static analyzer, the slowest of the checks, reads the program and the test tools; the
# tests, benchmarks and fuzz targets get every other check. It would double the step's time for
# code that CI runs under AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer,
# which find the same faults as it runs.
check_tidy() {
  compile_commands || return 1
  local log status=0 tests='_(test|bench|fuzz)\.cc$' ours
  # The tree's path as a regex: ${root//} cannot put a backslash before each of a set of characters.
  # shellcheck disable=SC2001
  ours="^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$root")/(src|tests)/"
  log=$(mktemp)
  {
    run-clang-tidy -p build-lint -j "$jobs" -quiet -header-filter="$ours" \
      "$ours(?!.*$tests)" || status=$?
    run-clang-tidy -p build-lint -j "$jobs" -quiet -header-filter="$ours" \
      -checks='-clang-analyzer-*' "$ours.*$tests" || status=$?
  } >"$log" 2>&1
  # Each file's command line and clang's count of the warnings it hid are noise here.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? generated\.$)' || true
  rm -f "$log"
  return "$status"
}

# Every shell script: named *.sh, or starting with a shell's #!, or with a directive that names
# its shell (a sourced file such as the bash completion).
shell_scripts() {
  local f first
  while IFS= read -r -d '' f; do
    f=${f#./}
    if [[ $f == *.sh ]]; then
      echo "$f"
      continue
    fi
    IFS= read -r first <"$f" || true
    if [[ $first =~ ^#!.*(/|env\ )(ba|da|k)?sh([[:space:]]|$) ]] ||
      head -n 5 "$f" | grep -q '^# shellcheck shell='; then
      echo "$f"
    fi
  done < <(find . \( -path ./.git -o -path './build*' -o -path ./fuzz/corpus \) -prune -o -type f -print0 | sort -z)
}

failed=()
for step in "${steps[@]}"; do
  echo "=== lint: $step"
  start=$SECONDS
  case "$step" in
    format) clang-format --dry-run --Werror "${cxx[@]}" || failed+=("$step") ;;
    layers) check_layers || failed+=("$step") ;;
    lists) check_lists || failed+=("$step") ;;
    tidy) check_tidy || failed+=("$step") ;;
    shell)
      mapfile -t scripts < <(shell_scripts)
      shellcheck -x "${scripts[@]}" || failed+=("$step")
      ;;
    *)
      echo "unknown step: $step" >&2
      exit 2
      ;;
  esac
  echo "--- lint: $step took $((SECONDS - start)) s"
done

if ((${#failed[@]} > 0)); then
  echo "lint: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "lint: clean"
