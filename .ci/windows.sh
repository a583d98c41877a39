#!/usr/bin/env bash
# The Windows stage: cross-builds pathgauge.exe with mingw-w64 (warnings are errors, as in every
# build), runs every portable unit test under wine, the whole-program tests of tests/windows/
# under wine in namespace networks, and makes the zip. .ci/run installs what it needs.
#
#   .ci/windows.sh    CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=2 .ci/windows.sh: at most
#                     2 build jobs and 2 tests at a time (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for tool in x86_64-w64-mingw32-g++-posix clang++ wine wineserver dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo ".ci/windows.sh: $tool is not installed (.ci/run installs it)" >&2
    exit 1
  }
done

echo "=== windows"
# GCC has no thread-safety analysis: clang runs it over the Windows sources, with mingw's own
# headers and the build's definitions, before anything is built.
mapfile -t cxx_headers < <(x86_64-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
  sed -n '/^#include <\.\.\.>/,/^End of search/s/^ \(.*c++.*\)$/\1/p')
for f in src/platform/windows/*.cc; do
  [[ $f == *_test.cc ]] && continue
  clang++ --target=x86_64-w64-mingw32 -std=c++20 -fsyntax-only -Wthread-safety -Werror \
    -nostdinc++ "${cxx_headers[@]/#/-isystem}" -DNOMINMAX -DWIN32_LEAN_AND_MEAN \
    -D_WIN32_WINNT=0x0A00 -Isrc "$f"
done
# Debian builds utf8proc for Linux only: the Windows build compiles it from the source package.
utf8proc=$(packaging/utf8proc_source.sh build-windows/utf8proc)
cmake --preset windows -DBUILD_TESTING=ON -DPG_UTF8PROC_SOURCE_DIR="$utf8proc"
cmake --build --preset windows

# Linked statically: nothing but the system's own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p build-windows/pathgauge.exe | sed -n 's/^\s*DLL Name: //p')
if grep -viqE '^(kernel32|msvcrt|ws2_32|iphlpapi|winmm)\.dll$' <<<"$dlls"; then
  echo ".ci/windows.sh: pathgauge.exe needs a DLL the system does not have: $dlls" >&2
  exit 1
fi

# The exe says what it is: a version resource (16) and an application manifest (24).
resources=$(x86_64-w64-mingw32-objdump -p build-windows/pathgauge.exe |
  sed -n '/^The .rsrc Resource Directory/,$p' | sed -n 's/^ *[0-9a-f]*   Entry: ID: 0x0*\([0-9a-f]*\),.*/\1/p')
for id in 10 18; do
  grep -qx "$id" <<<"$resources" || {
    echo ".ci/windows.sh: pathgauge.exe lacks resource type 0x$id (version 10, manifest 18)" >&2
    exit 1
  }
done

# One prefix per run, in the build folder (it takes about 700 MB); no prompts for the .NET and
# HTML runtimes, which nothing here needs.
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wine wineboot -i >/dev/null 2>&1
  wineserver -w  # its server must be gone before a persistent one can start
fi

# wine's helper processes keep ctest's pipes open until their server goes, so a persistent server
# serves every test binary, after one throwaway run has started those helpers.
wineserver -p
stop_server() { wineserver -k 2>/dev/null || true; wineserver -w; }
trap stop_server EXIT
wine build-windows/util_tests.exe >/dev/null 2>&1 || true
# One test case at a time: with several starting at once on a busy machine, wine now and then
# fails to start one.
ctest --preset windows -j 1
# The whole-program tests bring their own servers inside their namespaces; this one must be gone
# first. Each runs on its own, and a failed one fails the stage once all have run.
stop_server
trap - EXIT
failed=()
for t in tests/windows/*_test.sh; do
  echo "--- $t"
  bash "$t" build-windows/pathgauge.exe || failed+=("$t")
done
if ((${#failed[@]})); then
  echo ".ci/windows.sh: failed: ${failed[*]}" >&2
  exit 1
fi

# Into a folder of its own, so the zip found there is this run's, whatever the version.
rm -rf build-windows/package
(cd build-windows && cpack -G ZIP -B package)
zips=(build-windows/package/pathgauge-*-win64.zip)
[[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || {
  echo ".ci/windows.sh: cpack made ${zips[*]}, want one pathgauge-<version>-win64.zip" >&2
  exit 1
}
zip=${zips[0]}
listing=$(cmake -E tar tf "$zip")
want=(pathgauge.exe README.md pathgauge.txt)
[[ -f LICENSE ]] && want+=(LICENSE)
[[ -f docs/windows.md ]] && want+=(windows.md)
for f in "${want[@]}"; do
  grep -qx "[^/]*/$f" <<<"$listing" || {
    echo ".ci/windows.sh: $zip lacks $f:" >&2
    echo "$listing" >&2
    exit 1
  }
done
echo "$zip: $(tr '\n' ' ' <<<"$listing")"
