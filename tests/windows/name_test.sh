#!/usr/bin/env bash
# A target named beyond ASCII, traced with the exe as built and with a copy whose manifest asks
# for no UTF-8 code page (as Windows 10 before 1903 reads it, where the process's code page is
# the system's ANSI one): both must reach the target by that name and show it in the title. The
# name has letters of two scripts (ü, δ), which no single ANSI code page holds.
#
# Usage: WINEPREFIX=<prefix> bash name_test.sh <pathgauge.exe>. No wineserver of that prefix may
# run. Exit 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail
export LC_ALL=C.UTF-8 # wine takes the command line as UTF-8

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
# shellcheck source=tests/windows/wine.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine.sh"
pg_test_begin --file --root "ip sysctl ping wine wineserver perl cmp" --work wine-name -- "$@"
exe=$bin
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || pg_skip "WINEPREFIX names no wine prefix"
export WINEDEBUG=-all

# The copy without the code page: the manifest's activeCodePage element blanked out, byte for
# byte, so that the rest of the exe stays where it was.
cp "$exe" "$work/ansi.exe"
perl -0777 -pi -e 's{<activeCodePage [^>]*>UTF-8</activeCodePage>}{" " x length($&)}e' \
  "$work/ansi.exe"
cmp -s "$exe" "$work/ansi.exe" && pg_fail "the exe's manifest holds no activeCodePage to take out"
grep -aq "activeCodePage" "$work/ansi.exe" && pg_fail "the copy's manifest still has its code page"

pg_test_net
pg_wine_server || exit 1
name=$'ziel-\xc3\xbc-\xce\xb4.pathgauge.test'
# GetAddrInfoW asks for a name beyond ASCII in its IDN form (RFC 3492), which is what wine looks
# up in the hosts file; a name mangled on its way in has another.
sed -i "1i $PG_IP_TARGET xn--ziel---7ya386c.pathgauge.test $name" "/etc/netns/$PG_NS_CLIENT/hosts"

for run in utf8 ansi; do
  if [[ $run == utf8 ]]; then run_exe=$exe; else run_exe=$work/ansi.exe; fi
  pg_wine_until_marked "$work/$run" "$run_exe" -i 100 -t 1000 "$name"
  ((pg_wine_status == 0)) || pg_fail "$run: exit status $pg_wine_status, want 0: $(head -c 500 "$work/$run.err")"
  if ! frame=$(pg_frame "$work/$run.out"); then
    pg_fail "$run: no frame on the screen: $(head -c 500 "$work/$run.err")"
    continue
  fi
  title=$(head -n 1 <<<"$frame")
  [[ $title == "PathGauge  "*"  $name ($PG_IP_TARGET)"* ]] || pg_fail "$run: title: $title"
  row=$(pg_row "$frame" 3) || pg_fail "$run: no row for hop 3"
  [[ $(pg_col "$row" mark) == yes ]] || pg_fail "$run: the target is not reached: $row"
done

pg_test_note="a target named in UTF-8 beyond ASCII traced with and without the manifest's code page"
pg_test_end
