#!/usr/bin/env bash
# Installs the program the ways a user does and runs what got installed in the namespace network:
#
# - every stage: the manual page renders without warnings and agrees with the program; a plain
#   `cmake --install` of the build under test holds the files the README lists, bash-completion
#   finds its completion, and without a capability an ordinary user outside the ping group range
#   is refused.
# - the Release stage only (the others would repeat the same build and package with a slower
#   binary): the README's build-and-run and test commands as written, in a root shell without sudo
#   and as an ordinary user through sudo; the README's install into /usr/local (a private one) and its undo;
#   an install with -DPG_SETCAP=ON that lets an ordinary user outside the ping group range trace
#   over the raw socket; the Debian package, built with and without the tests, clean for
#   lintian, installed with dpkg where setcap is missing, where it fails and where it works, kept
#   without the capability by an administrator's statoverride through a dpkg-reconfigure and an
#   upgrade, purged without a word from deluser, and refused, with what to do, where an account
#   _pathgauge is there that is not a system account without a login. Whatever happens, the
#   package and the override are gone at the end; the accounts live in a copy of /etc that the
#   test's own commands alone see.
#
# Usage: bash install_test.sh <path to pathgauge in its build directory>.
# Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)

# shellcheck source=tests/lib/harness.sh
source "$here/../lib/harness.sh"
pg_test_begin --program --root "ip setpriv sysctl ping unshare cmake cpack c++ make dpkg \
  dpkg-deb dpkg-shlibdeps dpkg-statoverride dpkg-reconfigure file gzip setcap getcap man groff \
  lintian perl objdump readelf useradd userdel groupdel" --work install --net -- "$@"
chmod 755 "$work"  # uid 65534 runs what gets installed below it
completion_helpers=/usr/share/bash-completion/bash_completion
[[ -f $completion_helpers ]] || pg_skip "bash-completion is not installed ($completion_helpers is missing)"
bindir=$(cd "$(dirname "$bin")" && pwd)
bin=$bindir/$(basename "$bin")
[[ -f $bindir/CMakeCache.txt && -f $bindir/cmake_install.cmake ]] || {
  echo "FAIL: $bindir is not the build directory of $bin"
  exit 1
}
sanitize=$(sed -n 's/^PG_SANITIZE:STRING=//p' "$bindir/CMakeCache.txt")
# Everything runs from here: uid 65534 may not enter the folder ctest starts the test in (a tree
# below /root, mode 0700).
cd "$work" || exit 1
# A tarball unpacked as root keeps its group-writable modes (those git archive writes), and many
# users have a umask of 0002: the installed files and the package get the usual modes all the same.
umask 0002

# await PID: its exit status once it ends, or 200 when it still ran 10 s later and was killed.
await() {
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && kill -KILL "$1" && { wait "$1"; return 200; }
  wait "$1"
}

ping_range() { ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="$1"; }

# wait_end FILE PID HOPS: waits until the last frame in FILE shows the path ending at hop HOPS
# (rows 1 to HOPS, the last one marked), or PID ended; a build may come first. Not just the first
# frames: a router answers packets it cannot route at most five times at once and then once a
# second to each sender (the kernel's route error limit, which only the machine's own namespace
# can set), and a run's first round sends one such probe per hop. A run that starts within a
# second of the one before finds r1's allowance spent: r1's first answer is then to a later
# probe, and the screen shows rows up to that hop, until the next round's first probe is
# answered a second later.
wait_end() {
  local i frame seen=0 want
  want=$(seq -s ' ' 1 "$3")
  for ((i = 0; i < 1800 && seen < 100; i++)); do
    if frame=$(pg_frame "$1"); then
      ((++seen))
      [[ $(pg_rows "$frame" | awk '{print $1}' | tr '\n' ' ') == "$want " &&
        $(pg_col "$(pg_row "$frame" "$3")" mark) == yes ]] && return 0
    fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  ((seen > 0))  # the screen never settled: check_run shows it
}

# check_run NAME STATUS HOPS HOST: a run that ended in order (status 0, the clearing and the stop
# line last) and whose last screen shows hops 1 to HOPS, the last of them answered by HOST and
# marked as the end of the path.
check_run() {
  local name=$1 status=$2 hops=$3 host=$4 out=$work/$1.out frame rows row want before=$pg_failed
  [[ $status -eq 0 ]] || pg_fail "$name: exit status $status, want 0"
  cmp -s <(tail -c 26 "$out") <(printf '\033[2J\033[Hpathgauge stopped.\n') ||
    pg_fail "$name: output does not end with the clearing and the stop line"
  frame=$(pg_frame "$out") || {
    pg_fail "$name: no frame on standard output"
    head -c 2000 "$work/$name.err"
    return
  }
  rows=$(pg_rows "$frame" | awk '{print $1}' | tr '\n' ' ')
  want=$(seq -s ' ' 1 "$hops")
  [[ $rows == "$want " ]] || pg_fail "$name: rows '$rows', want '$want '"
  row=$(pg_row "$frame" "$hops") || return
  [[ $(pg_col "$row" host) == "$host" ]] || pg_fail "$name: hop $hops host '$(pg_col "$row" host)', want '$host'"
  [[ $(pg_col "$row" rcv) -gt 0 ]] || pg_fail "$name: hop $hops received nothing"
  [[ $(pg_col "$row" mark) == yes ]] || pg_fail "$name: hop $hops has no check mark"
  ((pg_failed == before)) || printf -- '--- %s: last frame\n%s\n--- standard error\n%s\n' "$name" "$frame" \
    "$(head -c 2000 "$work/$name.err")"
}

# trace NAME BINARY [PREFIX...]: BINARY in the client namespace, behind PREFIX (setpriv, say),
# probing fast for 3 s against the target, then Ctrl+C; checks the run and its screen.
trace() {
  local name=$1 program=$2 status
  shift 2
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$program" -i 100 -t 500 \
    "$PG_IP_TARGET" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  child=$!
  sleep 3
  pg_interrupt "$child"
  status=$?
  child=
  check_run "$name" "$status" 3 "$PG_NAME_TARGET"
}

# root_run NAME UID GID: the installed program, started by root under the test's /etc (in_etc),
# runs every thread as UID and GID in every id, and traces.
root_run() {
  local name=$1 uid=$2 gid=$3 i threads uids status
  "${in_etc[@]}" env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" /usr/bin/pathgauge \
    -i 100 -t 500 "$PG_IP_TARGET" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  child=$!
  for ((i = 0; i < 40; i++)); do
    threads=$(find "/proc/$child/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    ((threads >= 4)) && break
    sleep 0.1
  done
  ((threads >= 4)) || pg_fail "$name: $threads threads, want at least 4"
  uids=$(for t in /proc/"$child"/task/*; do
    awk '/^(Uid|Gid):/ { printf "%s%s %s %s %s ", $1, $2, $3, $4, $5 } END { print "" }' "$t/status"
  done | sort -u)
  [[ $uids == "Uid:$uid $uid $uid $uid Gid:$gid $gid $gid $gid " ]] ||
    pg_fail "$name: threads run as '$uids', want $uid:$gid in every id"
  sleep 2
  pg_interrupt "$child"
  status=$?
  child=
  check_run "$name" "$status" 3 "$PG_NAME_TARGET"
}

# root_run_user: the installed program, started by root, runs every thread as the package's
# system user, which has no shell and no home.
root_run_user() {
  local entry uid gid home shell
  entry=$(own passwd) || {
    pg_fail "package: no user _pathgauge after the install"
    return
  }
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  [[ $(own group | cut -d: -f3) == "$gid" ]] || pg_fail "package: _pathgauge's group is not gid $gid"
  ((uid >= 100 && uid <= 999 && gid >= 100 && gid <= 999)) ||
    pg_fail "package: _pathgauge is $uid:$gid, outside the system range 100 to 999"
  [[ $shell == /usr/sbin/nologin && $home == /nonexistent && ! -e $home ]] ||
    pg_fail "package: _pathgauge has home '$home' and shell '$shell', want /nonexistent and /usr/sbin/nologin"
  root_run package-root "$uid" "$gid"
}

# refused NAME BINARY: an ordinary user outside the ping group range, without the capability,
# gets the socket error and status 1.
refused() {
  local status
  ping_range "1 0"
  timeout -k 2 -s INT 10 ip netns exec "$PG_NS_CLIENT" "${pg_as_user[@]}" "$2" "$PG_IP_TARGET" \
    >"$work/$1.out" 2>"$work/$1.err" </dev/null
  status=$?
  [[ $status -eq 1 ]] || pg_fail "$1: exit status $status, want 1"
  grep -q '^Error: cannot open ICMP socket' "$work/$1.err" ||
    pg_fail "$1: standard error '$(head -c 300 "$work/$1.err")', want the socket error"
}

# check_page NAME PAGE [FRAME]: renders without a warning, in UTF-8 and in the C locale, has the
# sections a reader looks for, names only test addresses, gives the defaults of the program's own
# usage text and explains every column of the heading in FRAME.
check_page() {
  local name=$1 page=$2 frame=${3:-} text warnings section option default column device
  warnings=$(MANWIDTH=80 man --warnings -l -E UTF-8 "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || pg_fail "$name: man warns: $warnings"
  for device in utf8 ascii; do
    warnings=$( (zcat -f "$page" | groff -man -ww -z -T$device) 2>&1)
    [[ -z $warnings ]] || pg_fail "$name: groff -T$device warns: $warnings"
  done
  # A fresh root shell has no locale at all: man then formats for plain ASCII, where a glyph
  # the page names but the device lacks draws a warning and an empty "()" in the text.
  warnings=$(env -i PATH="$PATH" MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || pg_fail "$name: man in the C locale warns: $warnings"
  text=$(env -i PATH="$PATH" MANWIDTH=80 man -l "$page" 2>/dev/null)
  LC_ALL=C grep -n '[^ -~]\|()' <<<"$text" | head -n 3 | while read -r line; do
    echo "FAIL: $name: in the C locale the page shows: $line"
  done | grep . && pg_failed_above
  grep -qF 'check mark (U+2713)' <<<"$text" || pg_fail "$name: in the C locale no 'check mark (U+2713)'"
  text=$(MANWIDTH=80 man -l -E UTF-8 "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS SCREEN "EXIT STATUS" RIGHTS EXAMPLES; do
    grep -qx "$section" <<<"$text" || pg_fail "$name: no section $section"
  done
  grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' <<<"$text" | grep -vE '^198\.1[89]\.' |
    while read -r a; do echo "FAIL: $name: names $a, outside 198.18.0.0/15"; done | grep . && pg_failed_above
  # "-m int" then "<tab>maximum hops (default 30)": each option's default must be in the page.
  while read -r option default; do
    awk -v o="$option" '$1 == o { p = 1 } p && /^$/ { exit } p' <<<"$text" | tr -s ' \n' '  ' |
      grep -qF "Default: $default." || pg_fail "$name: option $option: no 'Default: $default.'"
  done < <("$bin" -h 2>&1 | awk '$2 == "int" { o = $1 } /\(default/ { gsub(/[()]/, ""); print o, $NF }')
  [[ -n $frame ]] || return 0
  for column in $(printf '%s\n' "$frame" | grep -E '^  Hop ' | tr ' ' '\n' | grep -vE '^\(|\)$'); do
    awk '/^SCREEN$/ { p = 1; next } /^[A-Z]/ { p = 0 } p' <<<"$text" | grep -qwF -- "$column" ||
      pg_fail "$name: the screen's column $column is not explained"
  done
}

readme_block() {  # the first code block under the heading "## $1" (or "### $1")
  awk -v h="$1" '/^#+ / { t = $0; sub(/^#+ /, "", t); if (t == h) { f = 1; next } }
    f && /^```/ { if (b) exit; b = 1; next } b' "$src/README.md"
}

# readme_files COLUMN PREFIX: the files that column COLUMN (1 from the build, 2 from the package)
# of the README's table under "Install" lists, one per line, with /usr/local or /usr put below
# PREFIX.
readme_files() {
  awk -F '|' -v c="$1" '/^#+ / { t = $0; sub(/^#+ /, "", t); f = (t == "Install") }
    f && /^\|/ { v = $(c + 1); gsub(/[ `]/, "", v); if (v ~ /^\//) print v }' "$src/README.md" |
    sed -E "s#^/usr(/local)?/#$2/#" | sort
}

# same_files WHAT DIR WANT: the files below DIR (not the folders) are exactly those in WANT.
same_files() {
  local got
  got=$(find "$2" -type f -o -type l | sort)
  [[ -n $3 && $got == "$3" ]] || pg_fail "$1: files
$got
the README lists
$3"
}

# completes NAME DATA_DIRS: a bash with bash-completion loaded, and XDG_DATA_DIRS as given, loads
# the completion for pathgauge the first time it is asked for (as a Tab does) and offers the
# options for "pathgauge -".
completes() {
  local got
  # shellcheck disable=SC2016 # the script is for the inner bash
  got=$(env -i PATH="$PATH" HOME="$work/home" XDG_DATA_DIRS="$2" bash --norc --noprofile -c '
    source "$1" || exit 1
    complete -p pathgauge 2>/dev/null && echo "loaded before it was asked for"
    _completion_loader pathgauge
    complete -p pathgauge
    COMP_WORDS=(pathgauge -) COMP_CWORD=1 COMP_LINE="pathgauge -" COMP_POINT=11
    _pathgauge pathgauge - pathgauge && echo "${COMPREPLY[*]}"' bash "$completion_helpers" 2>&1)
  [[ $got == "complete -F _pathgauge pathgauge"$'\n'"-m -i -t -h" ]] ||
    pg_fail "$1: bash-completion with XDG_DATA_DIRS=$2: '$got'"
}

# 1. A plain install of the build under test: it runs as root, is refused to an ordinary user
# outside the ping group range, and its page explains the columns of the screen it drew.
cmake --install "$bindir" --prefix "$work/plain" >"$work/plain.log" 2>&1 ||
  pg_fail "plain install: $(tail -n 5 "$work/plain.log")"
cmp -s "$bin" "$work/plain/bin/pathgauge" || pg_fail "plain install: bin/pathgauge is not the binary"
cmp -s "$src/man/pathgauge.1" "$work/plain/share/man/man1/pathgauge.1" ||
  pg_fail "plain install: no share/man/man1/pathgauge.1"
[[ -z $(getcap "$work/plain/bin/pathgauge") ]] || pg_fail "plain install: the binary has a capability"
same_files "plain install" "$work/plain" "$(readme_files 1 "$work/plain")"
cmp -s "$src/completion/pathgauge" "$work/plain/share/bash-completion/completions/pathgauge" ||
  pg_fail "plain install: no share/bash-completion/completions/pathgauge"
completes plain-completion "$work/plain/share"
trace plain-root "$work/plain/bin/pathgauge"
refused plain-refused "$work/plain/bin/pathgauge"
check_page plain-page "$work/plain/share/man/man1/pathgauge.1" "$(pg_frame "$work/plain-root.out")"

if [[ -n $sanitize ]]; then
  pg_test_note="README, capability install and package run in the Release stage only"
  pg_test_end
fi

# 2. The README's set-up commands in a copy of the source tree, with apt-get, bash (for the test
# command, which would run the whole suite) and, for the ordinary user, sudo replaced by fakes
# that log how they were called; root runs them without sudo, as the README tells it to. The
# build commands run as written, build and all, in the client namespace, where their target
# 198.18.0.1 is unreachable: r1 says so, so the path ends at hop 1.
build_cmd=$(readme_block "Build and run")
tests_cmd=$(readme_block "Test")
[[ $build_cmd == *pathgauge\ 198.18.0.1 && -n $tests_cmd ]] || pg_fail "README: set-up commands not found"

{ mkdir "$work/src" && tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -; } ||
  pg_fail "cannot copy the source tree"
chmod -R g+w "$work/src"
log=$work/fake.log
: >"$log" && chmod 666 "$log"
fake() {  # fake DIR NAME: logs "NAME uid sudo=0|1 args"; a fake sudo then runs its command
  mkdir -p "$1"
  {
    echo '#!/bin/sh'
    echo "echo \"$2 \$(id -u) sudo=\${PG_FAKE_SUDO:-0} \$*\" >>'$log'"
    [[ $2 == sudo ]] && echo 'export PG_FAKE_SUDO=1; exec "$@"'
    echo 'exit 0'
  } >"$1/$2"
  chmod 755 "$1" "$1/$2"
}
real_sudo=$(command -v sudo)

# readme WHO COMMAND: runs a README command in the copy as root or as uid 65534 (who has sudo).
readme() {
  local who=$1 what=$2 cmd fakes=$work/fakes-$1-$2 run=() status
  fake "$fakes" apt-get
  [[ $what == tests ]] && fake "$fakes" bash
  [[ $who == nobody || -n $real_sudo ]] && fake "$fakes" sudo  # never the machine's own sudo
  [[ $who == nobody ]] && run=("${pg_as_user[@]}")
  [[ $what == build ]] && cmd=$build_cmd || cmd=$tests_cmd
  [[ $who == root ]] && cmd=${cmd//sudo /}
  : >"$log"
  # One command a line, each run once the one before succeeded, as a reader runs them.
  # OMP_NUM_THREADS makes nproc, and so a build's -j"$(nproc)", say 8.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "${run[@]}" env -C "$work/src" \
    PATH="$fakes:$PATH" HOME="$work/home" OMP_NUM_THREADS=8 /bin/bash -ec "$cmd" \
    >"$work/readme-$who-$what.out" 2>"$work/readme-$who-$what.err" </dev/null &
  child=$!
  if [[ $what == build ]]; then
    # The command ends with the program, which runs until Ctrl+C: give it that once it shows the
    # path's end.
    wait_end "$work/readme-$who-$what.out" "$child" 1 ||
      pg_fail "readme-$who-$what: no screen: $(tail -n 20 "$work/readme-$who-$what.err")"
    local p
    for p in /proc/[0-9]*; do
      [[ $p/exe -ef $work/src/build-app/pathgauge ]] &&
        kill -INT "${p#/proc/}"
    done
  fi
  await "$child"
  status=$?
  child=
  [[ $what == build ]] && check_run "readme-$who-$what" "$status" 1 "$PG_NAME_R1"
  [[ $what == tests ]] && ((status != 0)) && pg_fail "readme-$who-$what: exit status $status"
  return 0
}

# logged LINE...: the fakes were called exactly so, in this order.
logged() {
  local want
  want=$(printf '%s\n' "$@")
  [[ $(cat "$log") == "$want" ]] || pg_fail "README calls: got
$(cat "$log")
want
$want"
}

mkdir "$work/home" && chmod 777 "$work/home"
readme root build
logged "apt-get 0 sudo=0 update" "apt-get 0 sudo=0 install -y cmake g++ make libutf8proc-dev"
readme root tests
logged "bash 0 sudo=0 .ci/run"
for d in build build-asan build-tsan; do
  [[ -e $work/src/$d ]] && pg_fail "README build command made $d/, which the test stages use"
done
grep -q '^BUILD_TESTING:BOOL=OFF' "$work/src/build-app/CMakeCache.txt" || pg_fail "build-app/ has the tests on"

# The README's install from that build, as written, into /usr/local (a private one in a mount
# namespace of its own, with the machine's folders and Debian's share/man), then its undo: the
# files it put in place are those the README lists, and the undo leaves none of them, nor any
# folder it made, and keeps every folder that was there before.
install_cmd=$(readme_block "Install")
undo_cmd=$(readme_block "Undo the install")
[[ $install_cmd == *"cmake --install build-app" && $undo_cmd == *install_manifest.txt* ]] ||
  pg_fail "README: install and undo commands not found"
fake "$work/fakes-install" sudo  # whether or not the machine has one: never the machine's own
# shellcheck disable=SC2016 # the script is for the inner bash
unshare -m env -C "$work/src" PATH="$work/fakes-install:$PATH" PG_INSTALL="$install_cmd" \
  PG_UNDO="$undo_cmd" PG_OUT="$work/usr-local" /bin/bash -c '
    folders=$(cd /usr/local && find . -type d)
    mount -t tmpfs -o mode=755 pathgauge-test /usr/local || exit 1
    (cd /usr/local && xargs -rd "\n" mkdir -p -- share/man <<<"$folders") || exit 1
    (cd /usr/local && find . -type d | sort) >"$PG_OUT.before"
    eval "$PG_INSTALL" || exit 2
    find /usr/local -type f -o -type l | sort >"$PG_OUT.installed"
    eval "$PG_UNDO" || exit 3
    find /usr/local -mindepth 1 ! -type d | sort >"$PG_OUT.left"
    (cd /usr/local && find . -type d | sort) | diff "$PG_OUT.before" - >>"$PG_OUT.left"' \
  >"$work/readme-install.log" 2>&1
status=$?
[[ $status -eq 0 ]] || pg_fail "README install and undo: status $status: $(tail -n 5 "$work/readme-install.log")"
[[ $(cat "$work/usr-local.installed" 2>/dev/null) == "$(readme_files 1 /usr/local)" ]] ||
  pg_fail "README install: put in place
$(cat "$work/usr-local.installed" 2>/dev/null)
the README lists
$(readme_files 1 /usr/local)"
[[ -f $work/usr-local.left && ! -s $work/usr-local.left ]] ||
  pg_fail "README undo: left $(cat "$work/usr-local.left" 2>/dev/null)"

# The same as uid 65534 with sudo, reusing the build; the datagram socket serves the run.
chown -R 65534:65534 "$work/src"
ping_range "0 2147483647"
readme nobody build
logged "sudo 65534 sudo=0 apt-get update" "apt-get 65534 sudo=1 update" \
  "sudo 65534 sudo=0 apt-get install -y cmake g++ make libutf8proc-dev" \
  "apt-get 65534 sudo=1 install -y cmake g++ make libutf8proc-dev" \
  "sudo 65534 sudo=0 ./build-app/pathgauge 198.18.0.1"
readme nobody tests
logged "sudo 65534 sudo=0 bash .ci/run" "bash 65534 sudo=1 .ci/run"

# 3. -DPG_SETCAP=ON: root's install grants the capability, and an ordinary user outside the ping
# group range then traces over the raw socket; one who cannot grant it gets a failed install.
app=$work/src/build-app
maintainer="Test Packager <packager@pathgauge.test>"
{ cmake -S "$work/src" -B "$app" -DPG_SETCAP=ON -DPG_MAINTAINER="$maintainer" >"$work/setcap.log" 2>&1 &&
  cmake --build "$app" -j8 >>"$work/setcap.log" 2>&1; } ||
  pg_fail "configure with PG_SETCAP=ON: $(tail -n 5 "$work/setcap.log")"
mkdir -p "$work/capped" "$work/denied"
chown 65534:65534 "$work/denied"
cmake --install "$app" --prefix "$work/capped" >"$work/install-root.log" 2>&1 ||
  pg_fail "setcap install as root: $(tail -n 5 "$work/install-root.log")"
[[ $(getcap "$work/capped/bin/pathgauge") == *cap_net_raw=ep ]] || pg_fail "setcap install: no cap_net_raw=ep"
if "${pg_as_user[@]}" env HOME="$work/home" cmake --install "$app" --prefix "$work/denied" \
  >"$work/install-nobody.log" 2>&1; then
  pg_fail "setcap install as uid 65534 succeeded without granting"
fi
grep -q 'setcap cap_net_raw+ep .* failed' "$work/install-nobody.log" ||
  pg_fail "setcap install as uid 65534: no reason given: $(tail -n 5 "$work/install-nobody.log")"
ping_range "1 0"
trace capped-nobody "$work/capped/bin/pathgauge" "${pg_as_user[@]}"

# 4. The Debian package, from the build without tests and from the build under test (with them).
(cd "$app" && cpack -G DEB >"$work/cpack.log" 2>&1) || pg_fail "cpack: $(tail -n 5 "$work/cpack.log")"
cpack -G DEB --config "$bindir/CPackConfig.cmake" -B "$work/pkg-tests" >"$work/cpack-tests.log" 2>&1 ||
  pg_fail "cpack in the test build: $(tail -n 5 "$work/cpack-tests.log")"
debs=("$app"/pathgauge_*.deb)
deb=${debs[0]}
[[ ${#debs[@]} -eq 1 && -f $deb ]] || pg_fail "cpack made ${debs[*]}, want one pathgauge_*.deb"
contents() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
contents "$deb" >"$work/deb.list"
cmp -s "$work/deb.list" <(contents "$work"/pkg-tests/pathgauge_*.deb) ||
  pg_fail "the packages with and without the tests differ: $(diff "$work/deb.list" <(contents "$work"/pkg-tests/pathgauge_*.deb))"
for want in "-rwxr-xr-x root/root ./usr/bin/pathgauge" \
  "-rw-r--r-- root/root ./usr/share/man/man1/pathgauge.1.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/pathgauge/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/pathgauge/changelog.Debian.gz" \
  "-rw-r--r-- root/root ./usr/share/bash-completion/completions/pathgauge" \
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/pathgauge"; do
  grep -qxF -- "$want" "$work/deb.list" || pg_fail "package: no '$want'"
done
# Debian's modes on every entry, whatever the umask and the source tree's: 0755 for folders and
# the program, 0644 for every other file.
awk '!($1 == "drwxr-xr-x" || $1 == "-rw-r--r--" || ($1 == "-rwxr-xr-x" && $3 == "./usr/bin/pathgauge"))' \
  "$work/deb.list" | grep . && pg_fail "package: entries without Debian's modes (above)"
[[ $(awk '$1 !~ /^d/ { print $3 }' "$work/deb.list" | sed 's/^\.//' | sort) == "$(readme_files 2 /usr)" ]] ||
  pg_fail "package: the files differ from the README's list: $(awk '$1 !~ /^d/ { print $3 }' "$work/deb.list")"
awk '$3 !~ /^\.\/usr\//' "$work/deb.list" | grep -v '^d.* \./$' | grep . && pg_fail "package: files outside /usr"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == pathgauge ]] || pg_fail "package: Package '$(field Package)'"
[[ $(field Section) == net ]] || pg_fail "package: Section '$(field Section)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || pg_fail "package: Architecture '$(field Architecture)'"
[[ -n $(field Description) ]] || pg_fail "package: no Description"
[[ $(field Maintainer) == "$maintainer" ]] || pg_fail "package: Maintainer '$(field Maintainer)', want '$maintainer'"
default_maintainer=$(dpkg-deb -f "$work"/pkg-tests/pathgauge_*.deb Maintainer)
[[ $default_maintainer == "PathGauge packager <packager@example.org>" ]] ||
  pg_fail "package of the test build: Maintainer '$default_maintainer', want the neutral default"
{ mkdir "$work/deb" && dpkg-deb -x "$deb" "$work/deb/root" && dpkg-deb -e "$deb" "$work/deb/control"; } ||
  pg_fail "cannot unpack the package"
# Computed from the binary: each library it links names its package with a minimum version. The
# C++ runtime is shared, so that its security updates reach the program.
readelf -d "$work/deb/root/usr/bin/pathgauge" | grep -q 'NEEDED.*\[libstdc++\.so' ||
  pg_fail "package: libstdc++ is not NEEDED: $(readelf -d "$work/deb/root/usr/bin/pathgauge" | grep NEEDED)"
for lib in libc6 libutf8proc2 libstdc++6; do
  [[ ", $(field Depends)" == *", $lib (>= "[0-9]* ]] || pg_fail "package: Depends '$(field Depends)' lacks $lib (>= ...)"
done
[[ ", $(field Depends)," == *", adduser,"* ]] ||
  pg_fail "package: Depends '$(field Depends)' lacks adduser, which the postinst runs"
for script in postinst postrm; do
  [[ -x $work/deb/control/$script ]] || pg_fail "package: no executable $script"
done
file "$work/deb/root/usr/bin/pathgauge" | grep -q ', stripped' || pg_fail "package: the binary is not stripped"
check_page package-page "$work/deb/root/usr/share/man/man1/pathgauge.1.gz"
zcat "$work/deb/root/usr/share/doc/pathgauge/changelog.Debian.gz" | grep -qF " -- $maintainer  " ||
  pg_fail "package: the changelog is not signed by $maintainer"
# The copyright file's licence is LICENSE's text, in the file format's indented paragraphs.
copyright=$work/deb/root/usr/share/doc/pathgauge/copyright
{ grep -qxF 'License: Expat' "$copyright" && grep -qxF 'Copyright: 2026 The PathGauge authors' "$copyright"; } ||
  pg_fail "package: copyright names no Expat (MIT) licence of The PathGauge authors"
cmp -s <(sed -n '/^Permission/,$p' "$src/LICENSE") <(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ \.$//; s/^ //') ||
  pg_fail "package: the copyright file's licence text is not LICENSE's"
# lintian, as an ordinary user (it warns when run as root), finds nothing to say; it reads a copy
# of the package in a folder of its own, as the build folder may lie where it may not look.
{ mkdir -m 755 "$work/lintian" && cp "$deb" "$work/lintian/"; } || pg_fail "cannot copy the package for lintian"
"${pg_as_user[@]}" env -C "$work/lintian" HOME="$work/home" lintian --pedantic -I -E "$(basename "$deb")" \
  >"$work/lintian.log" 2>&1
status=$?
[[ $status -eq 0 && ! -s $work/lintian.log ]] ||
  pg_fail "lintian --pedantic: status $status:
$(cat "$work/lintian.log")"

# 5. Install the package: where setcap is missing, where it fails, where it works. Each install
# unpacks a new file, so no capability carries over from the case before.
# The package's user and the test's accounts live in a copy of /etc that only the test's own
# commands see, each in a mount namespace of its own with the copy on /etc: root starts of other
# programs on the machine, which read the real /etc/passwd, never become them, nor hold them so
# that the purge cannot remove them, and the accounts go with the copy whatever happens.
etc=$work/etc
cp -a /etc "$etc" || pg_fail "cannot copy /etc"
# A command, not a function, so that a program started behind it in the background is the
# process $! names.
# shellcheck disable=SC2016 # the script is for the inner bash
in_etc=(unshare -m /bin/bash -c 'mount --bind "$0" /etc && exec "$@"' "$etc")
own() { "${in_etc[@]}" getent "$1" _pathgauge; }  # own passwd|group: the entry of _pathgauge
installed() { dpkg-query -W -f='${Status}' pathgauge 2>/dev/null | grep -qx 'install ok installed'; }
capability() {  # what getcap shows of the installed binary after its path and a blank
  local c
  c=$(getcap /usr/bin/pathgauge)
  echo "${c#* }"
}
# quiet NAME LOG: the purge in LOG said nothing of cron, deluser or delgroup (deluser warns where
# cron is missing).
quiet() {
  grep -iE 'cron|deluser|delgroup' "$2" && pg_fail "$1: deluser or delgroup spoke (above)"
  return 0
}
if installed || [[ -e /usr/bin/pathgauge ]]; then
  pg_fail "pathgauge is already installed here; the test will not replace it"
elif dpkg-statoverride --list /usr/bin/pathgauge >/dev/null; then
  pg_fail "an override of /usr/bin/pathgauge is recorded here; the test will not change it"
else
  # shellcheck disable=SC2016 # expanded at exit
  pg_at_exit '"${in_etc[@]}" dpkg --purge pathgauge >/dev/null 2>&1'
  empty=$work/not-a-program
  : >"$empty"
  failing=$work/failing-setcap
  mkdir "$failing"
  printf '#!/bin/sh\necho "Failed to set capabilities on file: Operation not supported" >&2\nexit 1\n' \
    >"$failing/setcap"
  chmod 755 "$failing/setcap"
  hide=""
  for f in $(type -ap setcap | xargs -r -n1 realpath | sort -u); do hide+="mount --bind '$empty' '$f' && "; done
  # What each case leaves: the capability, and the postinst's word about it.
  declare -A want_cap=([missing]="" [failing]="" [working]=cap_net_raw=ep)
  declare -A want_note=([missing]="setcap not found" [failing]="setcap failed" [working]="")
  for case in missing failing working; do
    case $case in
      missing) "${in_etc[@]}" /bin/bash -c "${hide}exec dpkg -i '$deb'" ;;
      failing) PATH="$failing:$PATH" "${in_etc[@]}" dpkg -i "$deb" ;;
      working) "${in_etc[@]}" dpkg -i "$deb" ;;
    esac >"$work/dpkg-$case.log" 2>&1
    status=$?
    [[ $status -eq 0 ]] || pg_fail "dpkg -i, setcap $case: status $status: $(tail -n 5 "$work/dpkg-$case.log")"
    caps=$(capability)
    [[ $caps == "${want_cap[$case]}" ]] ||
      pg_fail "dpkg -i, setcap $case: capability '$caps', want '${want_cap[$case]}'"
    mode=$(stat -c '%a %U' /usr/bin/pathgauge 2>/dev/null)
    [[ $mode == "755 root" ]] || pg_fail "dpkg -i, setcap $case: /usr/bin/pathgauge mode '$mode', want '755 root'"
    [[ -z ${want_note[$case]} ]] || grep -qF "${want_note[$case]}" "$work/dpkg-$case.log" ||
      pg_fail "dpkg -i, setcap $case: the postinst did not say '${want_note[$case]}'"
  done
  /usr/bin/pathgauge -h >/dev/null 2>"$work/help.err"
  status=$?
  [[ $status -eq 0 && $(head -n 1 "$work/help.err") == "Usage: pathgauge [options] <target>" ]] ||
    pg_fail "installed pathgauge -h: status $status, $(head -n 1 "$work/help.err")"
  # Slim container images tell dpkg to leave manual pages out.
  if grep -rqsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
    echo "note: dpkg here leaves out /usr/share/man, so man -w is not checked"
  elif [[ $(man -w pathgauge 2>/dev/null) != /usr/share/man/man1/pathgauge.1.gz ]]; then
    pg_fail "man -w pathgauge: '$(man -w pathgauge 2>&1)'"
  fi
  completes package-completion /usr/share
  ping_range "1 0"
  trace package-nobody /usr/bin/pathgauge "${pg_as_user[@]}"
  root_run_user

  # 6. The manual page's override keeps the binary without the capability: at once, through a
  # dpkg-reconfigure and an upgrade; once it is removed, a dpkg-reconfigure grants it again.
  pg_at_exit "dpkg-statoverride --remove /usr/bin/pathgauge >/dev/null 2>&1"
  for step in override reconfigure upgrade removed; do
    case $step in
      override) dpkg-statoverride --update --add root root 0755 /usr/bin/pathgauge ;;
      reconfigure) DEBIAN_FRONTEND=noninteractive "${in_etc[@]}" dpkg-reconfigure pathgauge ;;
      upgrade) "${in_etc[@]}" dpkg -i "$deb" ;;
      removed) dpkg-statoverride --remove /usr/bin/pathgauge &&
        DEBIAN_FRONTEND=noninteractive "${in_etc[@]}" dpkg-reconfigure pathgauge ;;
    esac >"$work/override-$step.log" 2>&1 ||
      pg_fail "override, $step: status $?: $(tail -n 5 "$work/override-$step.log")"
    want=""
    [[ $step == removed ]] && want=cap_net_raw=ep
    [[ $(capability) == "$want" ]] || pg_fail "override, $step: capability '$(capability)', want '$want'"
    [[ $(stat -c '%a %U' /usr/bin/pathgauge) == "755 root" ]] ||
      pg_fail "override, $step: mode '$(stat -c '%a %U' /usr/bin/pathgauge)', want '755 root'"
  done

  "${in_etc[@]}" dpkg --purge pathgauge >"$work/purge.log" 2>&1 ||
    pg_fail "dpkg --purge: $(tail -n 5 "$work/purge.log")"
  quiet purge "$work/purge.log"
  installed && pg_fail "purge: still installed"
  own passwd >/dev/null && pg_fail "purge: the user _pathgauge is left"
  own group >/dev/null && pg_fail "purge: the group _pathgauge is left"
  while read -r _ _ path; do
    path=${path#.}
    [[ $path == */ ]] && continue
    [[ -e $path ]] && pg_fail "purge: $path is left"
  done <"$work/deb.list"
  [[ -e /usr/share/doc/pathgauge ]] && pg_fail "purge: /usr/share/doc/pathgauge is left"

  # 7. An account _pathgauge that is not the package's system account stops the configuration
  # with its reason and what to do, and is left as it was, by the purge too. A root start of the
  # unpacked binary meanwhile becomes nobody where the account's ids are a person's, and the
  # account where they are a system account's (the program judges the ids alone).
  declare -A account=([login]="--create-home --home-dir $work/pg-home --shell /bin/bash"
    [system-shell]="--system --shell /bin/bash")
  for case in login system-shell; do
    if own passwd >/dev/null || own group >/dev/null; then
      pg_fail "account $case: an account or group _pathgauge is here already; the case is not run"
      continue
    fi
    # shellcheck disable=SC2086 # the options, split at blanks
    "${in_etc[@]}" useradd ${account[$case]} --user-group _pathgauge >"$work/useradd-$case.log" \
      2>&1 || {
      pg_fail "account $case: useradd: $(tail -n 5 "$work/useradd-$case.log")"
      continue
    }
    entry=$(own passwd)
    IFS=: read -r _ _ uid gid _ <<<"$entry"
    [[ $case == login ]] && ((uid < 1000)) && pg_fail "account $case: useradd gave uid $uid, want 1000 up"
    "${in_etc[@]}" dpkg -i "$deb" >"$work/dpkg-$case.log" 2>&1 &&
      pg_fail "dpkg -i, account $case: status 0"
    why="exists with uid $uid, outside 100 to 999"
    [[ $case == system-shell ]] && why="has the login shell '/bin/bash'"
    why="pathgauge: the account _pathgauge $why."
    { grep -qxF "$why" "$work/dpkg-$case.log" &&
      grep -qF "then run: dpkg --configure pathgauge" "$work/dpkg-$case.log"; } ||
      pg_fail "dpkg -i, account $case: no '$why' and what to do: $(cat "$work/dpkg-$case.log")"
    status=$(dpkg-query -W -f='${Status}' pathgauge)
    [[ $status == "install ok half-configured" ]] || pg_fail "dpkg -i, account $case: state '$status'"
    [[ -z $(capability) ]] || pg_fail "dpkg -i, account $case: capability '$(capability)', want none"
    if [[ $case == login ]]; then
      root_run "package-root-$case" 65534 65534
    else
      root_run "package-root-$case" "$uid" "$gid"
    fi
    "${in_etc[@]}" dpkg --purge pathgauge >"$work/purge-$case.log" 2>&1 ||
      pg_fail "dpkg --purge, account $case: $(tail -n 5 "$work/purge-$case.log")"
    quiet "purge, account $case" "$work/purge-$case.log"
    [[ $(own passwd) == "$entry" ]] ||
      pg_fail "account $case: '$(own passwd)' after the install and purge, want '$entry'"
    "${in_etc[@]}" userdel -r _pathgauge >/dev/null 2>&1
    own group >/dev/null && "${in_etc[@]}" groupdel _pathgauge
  done
fi

pg_test_end
