#!/usr/bin/env bash
# The program's threads, seen from outside: runs it at the defaults in the three-hop network of
# namespaces, over a raw socket as root and over a datagram socket as an ordinary user, and reads
# /proc/PID/task, and that of its lookup helper, its one child. Every thread carries its name
# (pathgauge, pg-recv, pg-probe, pg-sweep, pg-screen; pg-lookup while a reverse lookup runs; the
# helper's pg-resolve), and over a few seconds each wakes no more often than the floor the
# tracer's opening comment gives for it, with a margin for a busy machine, and all of them
# together, every thread of both processes counted, at most 12 times a second: the voluntary
# context switches in /proc/PID/task/TID/status count the wake-ups. The helper's threads, idle
# once the names are known, wake not at all.
#
# Usage: bash threads_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped
# (never under CI=true: a test that cannot run fails there).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip setpriv sysctl ping awk join" --work threads --net -- "$@"
pg_copy_for_user "$bin" "$work" || exit 1
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

seconds=${PG_THREADS_SECONDS:-5}
# Wake-ups a second at the defaults: the floor, as the tracer documents it (the sweeper's
# "about 0-1" taken at its top), and what a thread may take on a busy machine (lock hand-overs,
# a pre-empted pause that is resumed) beyond it. All threads together: at most the sum of the
# floors, 12.
declare -A floor=([pathgauge]=0 [pg-screen]=5 [pg-sweep]=1 [pg-probe]=4 [pg-recv]=2
  [pg-resolve]=0)
most_in_all=12
margin() { echo $(($1 / 4 > 2 ? $1 / 4 : 2)); }

# A ThreadSanitizer build runs a thread of the sanitizer's own in each process, which wakes about
# ten times a second; it is not the program's and is left out. The sanitizer starts it before any
# of the program's threads (again in a forked child), so it is the first after the main thread.
sanitizer_thread=
[[ $(sed -n 's/^PG_SANITIZE:STRING=//p' "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null) == *thread* ]] &&
  sanitizer_thread=1

# switches PID: "TID NAME COUNT" for every thread, COUNT its voluntary context switches so far.
switches() {
  local t name count skip=
  [[ -n $sanitizer_thread ]] && skip=$(find /proc/"$1"/task -mindepth 1 -maxdepth 1 -printf '%f\n' |
    sort -n | awk -v p="$1" '$1 != p' | head -n 1)
  for t in /proc/"$1"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue
    [[ ${t##*/} == "$skip" ]] && continue
    count=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null) || continue
    [[ -n $count ]] && echo "${t##*/} $name $count"
  done
}

# both PID: switches of PID and of its children (the helper). In a ThreadSanitizer build the
# helper's threads are named but not counted: the sanitizer's runtime wakes a thread of a forked
# child about ten times a second of its own accord, and which one is its choice.
both() {
  local c=() h
  switches "$1"
  read -ra c <"/proc/$1/task/$1/children" 2>/dev/null
  for h in "${c[@]}"; do
    if [[ -n $sanitizer_thread ]]; then
      switches "$h" | awk '{ print $1, $2, 0 }'
    else
      switches "$h"
    fi
  done
}

# check RUN [PREFIX...]: one run at the defaults, its thread names and wake-ups.
check() {
  local run=$1
  shift
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$work/bin/pathgauge" \
    "$PG_IP_TARGET" >"$work/$run.out" 2>"$work/$run.err" </dev/null &
  child=$!
  local pid=$child
  # Past the first round, its reverse lookups and the first timeout sweeps.
  sleep 2
  both "$child" | sort >"$work/$run.before"
  sleep "$seconds"
  both "$child" | sort >"$work/$run.after"
  pg_interrupt "$child" || pg_fail "$run: the run did not end in order after SIGINT"
  child=

  # The program's own thread keeps the program's name, which ps, top and kill by name go by;
  # the others are named for their work.
  local names main
  main=$(awk -v pid="$pid" '$1 == pid { print $2 }' "$work/$run.before")
  [[ $main == pathgauge ]] || pg_fail "$run: the main thread is named '$main'"
  names=$(awk '{ print $2 }' "$work/$run.before" | grep -v '^pg-lookup$' | sort | uniq | tr '\n' ' ')
  [[ $names == "pathgauge pg-probe pg-recv pg-resolve pg-screen pg-sweep " ]] ||
    pg_fail "$run: thread names are '$names'"
  awk '$2 !~ /^(pathgauge|pg-(recv|probe|sweep|screen|lookup|resolve))$/ { exit 1 }' "$work/$run.before" ||
    pg_fail "$run: a thread without a known name: $(cat "$work/$run.before")"

  # Wake-ups a second of every thread in the second reading: those present at both readings
  # from the first, one started in between (a lookup's) from its start. Each long-lived one is
  # held to its floor, all of them together to most_in_all.
  local name a b rate limit total=0
  while read -r _ name a b; do
    total=$((total + b - a))
    [[ -n ${floor[$name]+set} ]] || continue
    rate=$(((b - a) / seconds))
    limit=$((floor[$name] + $(margin "${floor[$name]}")))
    printf '%s: %-10s %3d wake-ups a second (floor %d, at most %d)\n' \
      "$run" "$name" "$rate" "${floor[$name]}" "$limit"
    ((b - a <= limit * seconds)) || pg_fail "$run: $name woke $((b - a)) times in ${seconds} s"
  done < <(join -a 2 -e 0 -o 0,2.2,1.3,2.3 <(awk '{ print $1, $2, $3 }' "$work/$run.before") \
    <(awk '{ print $1, $2, $3 }' "$work/$run.after"))
  ((total > 0)) || pg_fail "$run: no wake-ups counted at all"
  echo "$run: $((total / seconds)) wake-ups a second in all (at most $most_in_all)"
  ((total <= most_in_all * seconds)) || pg_fail "$run: $total wake-ups in ${seconds} s in all"
}

check raw
check datagram "${pg_as_user[@]}"
pg_test_end
