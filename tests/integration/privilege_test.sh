#!/usr/bin/env bash
# Starts the real program in each way that gives it the right to a raw ICMP socket (as root, as
# an ordinary user through a file capability, as an ordinary user through set-user-ID root) and
# reads the rights of every one of its threads from /proc while it traces: once the socket is
# open none may be left. Each run must still trace the namespace network, and ask the name server
# once for each distinct address that answered first on a hop.
#
# Usage: bash privilege_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

bin=${1:?usage: privilege_test.sh <path to pathgauge>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# shellcheck source=tests/integration/netns.sh
source "$here/netns.sh"
# shellcheck source=tests/integration/screen.sh
source "$here/screen.sh"

pg_require ip nft setpriv sysctl ping setcap findmnt
[[ -x $bin ]] || {
  echo "FAIL: $bin is not an executable"
  exit 1
}

# Set-user-ID and file capabilities both need a filesystem that honours them.
work=
for dir in /tmp /var/tmp; do
  findmnt -no OPTIONS -T "$dir" | tr , '\n' | grep -qx nosuid && continue
  work=$(mktemp -d "$dir/pg-priv.XXXXXX") || exit 1
  break
done
[[ -n $work ]] || pg_skip "/tmp and /var/tmp are mounted nosuid: no set-user-ID binary can run"
pg_at_exit "rm -rf '$work'"
# shellcheck disable=SC2016 # expanded at exit, when $child names the running program
pg_at_exit '[[ -n ${child:-} ]] && kill -KILL "$child"'
chmod 755 "$work"
pg_net_up || {
  echo "FAIL: could not build the namespace network"
  exit 1
}

for mode in root filecap setuid; do
  mkdir "$work/$mode" && pg_copy_for_user "$bin" "$work/$mode" || exit 1
done
setcap cap_net_raw+ep "$work/filecap/bin/pathgauge" 2>"$work/setcap.err" ||
  pg_skip "setcap failed, the filesystem holds no file capabilities: $(cat "$work/setcap.err")"
chown root:root "$work/setuid/bin/pathgauge" && chmod 4755 "$work/setuid/bin/pathgauge" || exit 1

# Only the raw socket can work for the ordinary user: the datagram socket admits no group.
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="1 0" || exit 1
# The reverse names of r2 and the target now need the name server, whose queries are counted
# and lost on the way in (a drop on the way out would fail the send at once): those lookups'
# threads wait out the 5 s resolver timeout, so they are there to be read throughout.
sed -i -e "/ $PG_NAME_R2\$/d" -e "/ $PG_NAME_TARGET\$/d" "/etc/netns/$PG_NS_CLIENT/hosts" ||
  exit 1
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' \
  >"/etc/netns/$PG_NS_CLIENT/resolv.conf" || exit 1
ip netns exec "$PG_NS_CLIENT" nft -f - <<'EOF' || exit 1
table ip pg_nodns {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 53 counter drop
    tcp dport 53 drop
  }
}
EOF

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The name server's queries so far.
queries() {
  ip netns exec "$PG_NS_CLIENT" nft list table ip pg_nodns | grep -o 'packets [0-9]*' |
    awk '{ n += $2 } END { print n + 0 }'
}

# rights PID: every thread's ids, capability sets and no_new_privs, one line each.
rights() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v t="${task##*/}" '
      /^Name:/ { name = $2 }
      /^(Uid|Gid):/ { s = s " " $1 $2 "," $3 "," $4 "," $5 }
      /^(CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs):/ { s = s " " $1 $2 }
      END { printf "%s %s:%s\n", t, name, s }' "$task/status"
  done
}

# check MODE UID [PREFIX...]: runs that copy as UID in the client namespace, reads its threads'
# rights once the tracer's three threads and a reverse lookup run, then interrupts it and reads
# its last screen.
check() {
  local mode=$1 id=$2 i want got threads asked
  shift 2
  want=" Uid:$id,$id,$id,$id Gid:$id,$id,$id,$id CapInh:0000000000000000"
  want+=" CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000 NoNewPrivs:1"
  asked=$(queries)
  # A background job of a script starts with SIGINT ignored; give the program its default. Ten
  # hops: in the first round hops 3 to 10 all answer with the target's address.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$work/$mode/bin/pathgauge" \
    -m 10 -i 100 -t 500 "$PG_IP_TARGET" >"$work/$mode.out" 2>"$work/$mode.err" </dev/null &
  child=$!
  # ip netns exec and setpriv exec in place, so the job becomes the program: main, receiver,
  # prober, sweeper and at least one lookup. A sanitizer's runtime may add a thread of its own.
  sleep 1
  for ((i = 0; i < 40; i++)); do
    threads=$(find "/proc/$child/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [[ /proc/$child/exe -ef $work/$mode/bin/pathgauge ]] && ((threads >= 5)) && break
    sleep 0.1
  done
  if ((threads < 5)); then
    fail "$mode: $threads threads, want at least 5 (tracer, lookup and main)"
  fi
  got=$(rights "$child")
  if [[ -z $got ]]; then
    fail "$mode: no thread to read in /proc/$child"
  fi
  while read -r task rest; do
    [[ " ${rest#*: }" == "$want" ]] || fail "$mode: thread $task ${rest%%:*}:${rest#*:}, want$want"
  done <<<"$got"

  sleep 2
  pg_interrupt "$child"
  local status=$?
  child=
  # Two addresses need the name server, r2's and the target's: one query each.
  asked=$(($(queries) - asked))
  ((asked == 2)) || fail "$mode: $asked queries to the name server, want 2 (r2 and the target)"
  [[ $status -eq 0 ]] || fail "$mode: exit status $status, want 0; stderr: $(head -c 300 "$work/$mode.err")"

  # The trace worked: three answering hops, the path's end marked on the third.
  local frame row hop host
  frame=$(pg_frame "$work/$mode.out") || {
    fail "$mode: no frame; stderr: $(head -c 300 "$work/$mode.err")"
    return
  }
  for hop in 1 2 3; do
    row=$(pg_row "$frame" "$hop") || {
      fail "$mode: no row for hop $hop"
      continue
    }
    host=$(pg_col "$row" host)
    case $hop in
      1) [[ $host == "$PG_NAME_R1" ]] || fail "$mode: hop 1 host '$host', want $PG_NAME_R1" ;;
      2) [[ $host == "$PG_IP_R2" ]] || fail "$mode: hop 2 host '$host', want $PG_IP_R2" ;;
      3) [[ $host == "$PG_IP_TARGET" ]] || fail "$mode: hop 3 host '$host', want $PG_IP_TARGET" ;;
    esac
    [[ $(pg_col "$row" rcv) =~ ^[1-9][0-9]*$ ]] || fail "$mode: hop $hop has no replies: $row"
  done
  [[ $(pg_col "$(pg_row "$frame" 3)" mark) == yes ]] || fail "$mode: hop 3 is not marked as the end"
}

check root 0
check filecap 65534 "${user[@]}"
check setuid 65534 "${user[@]}"

if [[ $failed -ne 0 ]]; then
  echo "privilege_test: FAILED"
  exit 1
fi
echo "privilege_test: ok"
