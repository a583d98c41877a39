#!/usr/bin/env bash
# Starts the real program in each supported way (as root, as an ordinary user through a file
# capability, through set-user-ID root, and on the datagram socket without any right) and reads
# every one of its threads from /proc while it traces: no id of root, no capability, no_new_privs
# and the system-call filter on, and the process not dumpable, so that not even its own user can
# take its descriptors. Each start inherits one end of a socket pair as descriptor 9, as from a
# careless caller: the program must close it before it opens its socket, and the caller's end
# must never receive a descriptor. The target's address and every hop's name come from a name server the
# test runs in the namespace, which the confined program must still reach.
#
# Usage: bash privilege_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip nft setpriv sysctl ping setcap findmnt stat" \
  --helper pg_dns_server --helper pg_take_fd --helper pg_hold_socket -- "$@"

pg_rights_work priv root filecap setuid dgram
pg_test_net
# The socket pair's reports, written by the starting user.
mkdir -m 1777 "$work/held" || exit 1

# The names come from the name server alone: the hosts file no longer knows the path.
sed -i -e "/ $PG_NAME_R1\$/d" -e "/ $PG_NAME_R2\$/d" -e "/ $PG_NAME_TARGET\$/d" \
  "/etc/netns/$PG_NS_CLIENT/hosts" || exit 1
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' \
  >"/etc/netns/$PG_NS_CLIENT/resolv.conf" || exit 1
ip netns exec "$PG_NS_CLIENT" "$tools/pg_dns_server" 127.0.0.1 \
  "$PG_NAME_TARGET=$PG_IP_TARGET" "$PG_IP_R1>$PG_NAME_R1" "$PG_IP_R2>$PG_NAME_R2" \
  "$PG_IP_TARGET>$PG_NAME_TARGET" 2>"$work/dns.err" &
dns=$!
disown "$dns"  # its end at exit is no news
pg_at_exit "kill -KILL $dns"
ip netns exec "$PG_NS_CLIENT" nft -f - <<'EOF' || exit 1
table ip pg_dns {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 53 counter
  }
}
EOF

# The name server's queries so far.
queries() {
  ip netns exec "$PG_NS_CLIENT" nft list table ip pg_dns | grep -o 'packets [0-9]*' |
    awk '{ n += $2 } END { print n + 0 }'
}

# rights PID: every thread's ids, groups, capability sets, no_new_privs and filter, one line each.
rights() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v t="${task##*/}" '
      /^Name:/ { name = $2 }
      /^(Uid|Gid):/ { s = s " " $1 $2 "," $3 "," $4 "," $5 }
      /^Groups:/ { g = $0; sub(/^Groups:[ \t]*/, "", g); s = s " Groups:" g }
      /^(CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs|Seccomp):/ { s = s " " $1 $2 }
      END { printf "%s %s:%s\n", t, name, s }' "$task/status"
  done
}

# The user a root start becomes: the package's own where it is installed (another test may
# install it meanwhile), as the first entry of its name in /etc/passwd, when that is a system
# account (uid and group 100 to 999); nobody otherwise.
root_start_user() {
  local u=65534 g=65534 uid gid
  read -r uid gid < <(awk -F: '$1 == "_pathgauge" { print $3, $4; exit }' /etc/passwd)
  if [[ $uid =~ ^[0-9]+$ && $gid =~ ^[0-9]+$ ]] &&
    ((uid >= 100 && uid <= 999 && gid >= 100 && gid <= 999)); then
    u=$uid
    g=$gid
  fi
  echo "Uid:$u,$u,$u,$u Gid:$g,$g,$g,$g"
}

# check MODE [PREFIX...]: runs that copy in the client namespace with a socket pair's end as
# descriptor 9, reads its threads' rights once the tracer's three threads run, tries to take its
# sockets as its user, then interrupts it and reads its last screen and what came over the pair.
check() {
  local mode=$1 i want got threads asked owner fd ids inode link held
  held=$work/held/$mode
  shift
  ids="Uid:65534,65534,65534,65534 Gid:65534,65534,65534,65534"
  [[ $mode == root ]] && ids=$(root_start_user)
  want=" $ids Groups:"
  want+=" CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000"
  want+=" CapAmb:0000000000000000 NoNewPrivs:1 Seccomp:2"
  asked=$(queries)
  # A background job of a script starts with SIGINT ignored; give the program its default.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$tools/pg_hold_socket" 9 "$held" \
    "$work/$mode/bin/pathgauge" -m 10 -i 100 -t 500 "$PG_NAME_TARGET" \
    >"$work/$mode.out" 2>"$work/$mode.err" </dev/null &
  child=$!
  # ip netns exec, setpriv and pg_hold_socket exec in place, so the job becomes the program: main, receiver,
  # prober, sweeper. A sanitizer's runtime may add a thread of its own.
  sleep 1
  for ((i = 0; i < 40; i++)); do
    threads=$(find "/proc/$child/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [[ /proc/$child/exe -ef $work/$mode/bin/pathgauge ]] && ((threads >= 4)) && break
    sleep 0.1
  done
  ((threads >= 4)) || pg_fail "$mode: $threads threads, want at least 4 (tracer and main)"
  got=$(rights "$child")
  [[ -n $got ]] || pg_fail "$mode: no thread to read in /proc/$child"
  while read -r task rest; do
    [[ " ${rest#*: }" == "$want" ]] || pg_fail "$mode: thread $task ${rest%%:*}:${rest#*:}, want$want"
  done <<<"$got"
  # Not dumpable: the entries of /proc/PID belong to root, not to the process's user.
  owner=$(stat -c %u:%g "/proc/$child/fd" 2>&1)
  [[ $owner == 0:0 ]] || pg_fail "$mode: /proc/$child/fd belongs to $owner, want 0:0"
  # The inherited end is gone: neither as descriptor 9 nor under any other number.
  inode=$(awk '$1 == "inode" { print $2 }' "$held" 2>/dev/null)
  [[ -n $inode ]] || pg_fail "$mode: pg_hold_socket wrote no inode to $held"
  [[ -e /proc/$child/fd/9 ]] && pg_fail "$mode: descriptor 9 is open: $(readlink "/proc/$child/fd/9")"
  for link in /proc/"$child"/fd/*; do
    [[ $(readlink "$link") == "socket:[$inode]" ]] && pg_fail "$mode: the inherited socket is open as ${link##*/}"
  done
  for fd in 3 4 5; do
    if "${pg_as_user[@]}" "$tools/pg_take_fd" "$child" "$fd" 2>"$work/take.err"; then
      pg_fail "$mode: uid 65534 took descriptor $fd from the running program"
    elif ! grep -q 'pidfd_getfd: Operation not permitted' "$work/take.err"; then
      pg_fail "$mode: taking descriptor $fd failed for another reason: $(cat "$work/take.err")"
    fi
  done

  sleep 2
  pg_interrupt "$child"
  local status=$?
  child=
  # The target's address (A and AAAA), then the names of r1, r2 and the target.
  asked=$(($(queries) - asked))
  ((asked >= 4)) || pg_fail "$mode: $asked queries to the name server, want at least 4"
  [[ $status -eq 0 ]] || pg_fail "$mode: exit status $status, want 0; stderr: $(head -c 300 "$work/$mode.err")"
  # The watcher reports once the last holder of the program's end has closed it.
  for ((i = 0; i < 50; i++)); do
    grep -q '^received' "$held" 2>/dev/null && break
    sleep 0.1
  done
  [[ $(awk '$1 == "received" { print $2 }' "$held" 2>/dev/null) == 0 ]] ||
    pg_fail "$mode: the caller's end of the socket pair: '$(tail -n 1 "$held" 2>/dev/null)', want 'received 0'"

  # The trace worked and every hop shows the name the name server gave.
  local frame
  frame=$(pg_frame "$work/$mode.out") || {
    pg_fail "$mode: no frame; stderr: $(head -c 300 "$work/$mode.err")"
    return
  }
  pg_check_path "$frame" "$mode: " "$PG_NAME_R1" "$PG_NAME_R2" "$PG_NAME_TARGET"
}

# Only the raw socket can work for the first three: the datagram socket admits no group. The last
# has no right at all, and the datagram socket admits its group.
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="1 0" || exit 1
check root
check filecap "${pg_as_user[@]}"
check setuid "${pg_as_user[@]}"
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="65534 65534" || exit 1
check dgram "${pg_as_user[@]}"

pg_test_end
