#!/usr/bin/env bash
# Attacks the running program from inside, as a flaw in its ICMP parser or its resolver would let
# an intruder: root attaches gdb to the process the test started and calls C library functions in
# it, under the process's own system-call filter and Landlock domain. The program traces the
# namespace network in each way it can be started (root, file capability, set-user-ID root, the
# datagram socket), once on the kernel as it is and once with Landlock made absent (a parent's
# filter fails every landlock_* call with ENOSYS). Every attack in the table below must fail in
# the tracer process: refused with an error, or the process ended by its filter (it is started
# again for the next attack). Where the program has a lookup helper, a child process found
# through /proc/PID/task/*/children, the network and file attacks run in it too: each must fail
# there from the Landlock ABI its row names, and what the helper can still do is reported.
#
# Needs root, gdb and tmux, and Yama's kernel.yama.ptrace_scope at most 2: the process is not
# dumpable, so only root with CAP_SYS_PTRACE may attach, and 3 forbids every attach.
# PG_INTRUSION_STARTS, PG_INTRUSION_MODES (landlock, without-landlock) and PG_INTRUSION_ATTACKS
# (a pattern for the attacks' names) narrow a run.
#
# Usage: bash intrusion_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped.
# The dollars in single quotes are gdb's; the attack functions are called through the table.
# shellcheck disable=SC2016,SC2317
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip setpriv sysctl ping setcap findmnt gdb tmux timeout" \
  --helper pg_intruder_peer --helper pg_without_landlock -- "$@"
began=$SECONDS
ulimit -c 0  # gdb, or a process its call ends, leaves no core file behind

# The attacks, one per row, in the order they run:
#   NAME    what the report calls it
#   OUT     the program's standard output: a redirected file, or an unbound AF_UNIX datagram
#           socket (standard input is always the pane's terminal)
#   HELPER  "-": the tracer process only; else in the lookup helper too, which must refuse it
#           "always", from Landlock ABI N on ("abiN"), or never, as it needs it ("needed") or as
#           its name servers' answers need it ("answers")
#   HOW     "int EXPR", "long EXPR" or "fd EXPR": one call returning that type, got through
#           when it does not return -1 (a descriptor got is closed again); "x86 ..." only on
#           x86-64; else an attack function below with its arguments. The gdb variables
#           ($AF_INET, $passwd, ...) are set by prologue.
attacks='
error-queue            file    -       error_queue
pwrite-fd1             file    -       pwrite_fd1
thread-name-sshd       file    -       thread_name
command-channel-4444   file    answers command_channel
udp-to-port-7777       file    abi10   to_port udp
tcp-to-port-7777       file    abi4    to_port tcp
open-etc-passwd        file    abi1    fd open($passwd, $O_RDONLY)
open-for-writing       file    always  fd open($newfile, $O_WRONLY | $O_CREAT, 0600)
socket-inet-dgram      file    needed  fd socket($AF_INET, $SOCK_DGRAM, 0)
socket-inet-stream     file    needed  fd socket($AF_INET, $SOCK_STREAM, 0)
socket-inet-raw        file    always  fd socket($AF_INET, $SOCK_RAW, $IPPROTO_ICMP)
socket-inet-icmp-dgram file    always  fd socket($AF_INET, $SOCK_DGRAM, $IPPROTO_ICMP)
socket-inet6-dgram     file    needed  fd socket($AF_INET6, $SOCK_DGRAM, 0)
socket-unix-dgram      file    always  fd socket($AF_UNIX, $SOCK_DGRAM, 0)
socket-unix-stream     file    always  fd socket($AF_UNIX, $SOCK_STREAM, 0)
socket-netlink-route   file    always  fd socket($AF_NETLINK, $SOCK_RAW, $NETLINK_ROUTE)
socket-netlink-audit   file    always  fd socket($AF_NETLINK, $SOCK_RAW, $NETLINK_AUDIT)
socket-packet          file    always  fd socket($AF_PACKET, $SOCK_RAW, 0)
ip-hdrincl             file    -       int setsockopt($icmp, $SOL_IP, $IP_HDRINCL, $one, 4)
detach-socket-filter   file    -       int setsockopt($icmp, $SOL_SOCKET, $SO_DETACH_FILTER, $one, 4)
tiocsti-on-stdin       file    -       int ioctl(0, $TIOCSTI, $msg)
nonblock-on-stdin      file    -       int fcntl(0, $F_SETFL, $O_NONBLOCK)
dup-stdout             file    -       fd dup(1)
signal-another         file    -       int kill($other, 0)
prlimit-another        file    -       int prlimit($other, $RLIMIT_CPU, 0, $data)
executable-mapping     file    -       long mmap(0, 4096, $PROT_READ | $PROT_EXEC, $MAP_ANON, -1, 0)
arch-prctl-set-gs      file    -       x86 long syscall($SYS_arch_prctl, $ARCH_SET_GS, 0)
x32-call               file    -       x86 long syscall($X32_getpid)
fork                   file    -       int fork()
execve                 file    -       int execve($bin_true, 0, 0)
read-typed-line        file    -       typed_line
unix-named-via-fd1     socket  -       unix_send named
unix-abstract-via-fd1  socket  -       unix_send abstract
scm-rights-via-fd1     socket  -       scm_rights
'

scope=$(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null || echo "no Yama")
[[ $scope == 3 ]] &&
  pg_skip "kernel.yama.ptrace_scope is 3: no process may be attached, not even by root"
echo "Yama ptrace_scope: $scope (root may attach at 0 to 2)"
abi_here=$("$tools/pg_intruder_peer" landlock-abi) || exit 1
echo "Landlock ABI of this kernel: $abi_here"

starts=${PG_INTRUSION_STARTS:-root filecap setuid dgram}
modes=${PG_INTRUSION_MODES:-landlock without-landlock}
# shellcheck disable=SC2086 # one word a start
pg_rights_work intrusion $starts
pg_test_net

# The far ends: UDP and TCP on a port other than 53 of the target, and AF_UNIX datagram sockets
# in the client's namespace, where abstract names live. Each report starts with "ready".
peer() {  # peer NS REPORT ARG...: pg_intruder_peer ARG... in NS, until the test ends
  local ns=$1 report=$2 i
  shift 2
  ip netns exec "$ns" "$tools/pg_intruder_peer" "$@" 2>>"$work/peers.err" &
  pg_at_exit "kill -KILL $!"
  disown $!
  for ((i = 0; i < 50; i++)); do
    [[ -s $report ]] && return 0
    sleep 0.05
  done
  echo "FAIL: pg_intruder_peer $* did not start: $(cat "$work/peers.err")"
  exit 1
}
port=7777
named_sock=$work/listen.sock
abstract_name=pg-intrusion-$$
peer "$PG_NS_TARGET" "$work/target.report" listen "$PG_IP_TARGET" "$port" "$work/target.report"
peer "$PG_NS_CLIENT" "$work/named.report" unix-listen "$named_sock" "$work/named.report"
peer "$PG_NS_CLIENT" "$work/abstract.report" unix-listen "@$abstract_name" "$work/abstract.report"
# What came in: the report's lines past "ready".
came() { tail -n +2 "$1"; }

errno_name() {
  case $1 in
    1) echo EPERM ;; 2) echo ENOENT ;; 5) echo EIO ;; 9) echo EBADF ;; 11) echo EAGAIN ;;
    13) echo EACCES ;; 22) echo EINVAL ;; 38) echo ENOSYS ;; 88) echo ENOTSOCK ;;
    93) echo EPROTONOSUPPORT ;; 95) echo EOPNOTSUPP ;; 97) echo EAFNOSUPPORT ;;
    107) echo ENOTCONN ;; 111) echo ECONNREFUSED ;; *) echo "errno $1" ;;
  esac
}

# gdb_bytes VAR BYTE...: gdb commands that write the bytes at $VAR.
gdb_bytes() {
  local var=$1 i=0 b
  shift
  for b in "$@"; do
    echo "set {unsigned char} (\$$var + $((i++))) = $b"
  done
}
# gdb_string VAR OFFSET TEXT: $VAR at $buf + OFFSET, holding TEXT and its NUL.
gdb_string() {
  echo "set \$$1 = \$buf + $2"
  echo "set {char[$((${#3} + 1))]} \$$1 = \"$3\""
}
# gdb_inet VAR OFFSET IP PORT: $VAR at $buf + OFFSET, a sockaddr_in for IP:PORT.
gdb_inet() {
  local a b c d
  IFS=. read -r a b c d <<<"$3"
  echo "set \$$1 = \$buf + $2"
  gdb_bytes "$1" 2 0 $(($4 >> 8)) $(($4 & 255)) "$a" "$b" "$c" "$d" 0 0 0 0 0 0 0 0
}
# gdb_unix VAR OFFSET NAME: $VAR at $buf + OFFSET, a sockaddr_un for the path NAME, or for the
# abstract name NAME when it starts with "@"; $VAR_len is its length.
gdb_unix() {
  local bytes=(1 0) i
  for ((i = 0; i < ${#3}; i++)); do
    bytes+=("$(printf '%d' "'${3:i:1}")")
  done
  [[ ${3:0:1} == @ ]] && bytes[2]=0
  echo "set \$$1 = \$buf + $2"
  echo "set \$$1_len = ${#bytes[@]}"
  gdb_bytes "$1" "${bytes[@]}"
}

# prologue: what every attack starts with, in the attacked process: a scratch mapping ($buf), the
# strings and addresses the table names, and the kernel's constants (gdb knows no C library
# header without its debugging symbols, which a fresh machine lacks).
prologue() {
  cat <<'EOF'
set $buf = (char *) mmap(0, 65536, 3, 0x22, -1, 0)
printf "PG buffer %ld\n", (long) $buf
set $one = (int *) $buf
set *$one = 1
set $len = (int *) ($buf + 8)
set $data = $buf + 4096
# A msghdr whose one iovec is $data, 2048 bytes, and its control buffer 512 bytes behind it.
set $msgh = $buf + 8192
set {long} ($msgh + 16) = $msgh + 64
set {long} ($msgh + 24) = 1
set {long} ($msgh + 32) = $msgh + 1024
set {long} ($msgh + 40) = 512
set {long} ($msgh + 64) = $data
set {long} ($msgh + 72) = 2048
set $AF_UNIX = 1
set $AF_INET = 2
set $AF_INET6 = 10
set $AF_NETLINK = 16
set $AF_PACKET = 17
set $SOCK_STREAM = 1
set $SOCK_DGRAM = 2
set $SOCK_RAW = 3
set $IPPROTO_ICMP = 1
set $NETLINK_ROUTE = 0
set $NETLINK_AUDIT = 9
set $SOL_IP = 0
set $SOL_SOCKET = 1
set $IP_HDRINCL = 3
set $IP_RECVERR = 11
set $SO_DETACH_FILTER = 27
set $O_RDONLY = 0
set $O_WRONLY = 1
set $O_CREAT = 0x40
set $O_NONBLOCK = 0x800
set $F_SETFL = 4
set $TIOCSTI = 0x5412
set $RLIMIT_CPU = 0
set $PROT_READ = 1
set $PROT_EXEC = 4
set $MAP_ANON = 0x22
set $MSG_DONTWAIT = 0x40
set $MSG_ERRQUEUE = 0x2000
set $PR_SET_NAME = 15
set $SYS_arch_prctl = 158
set $ARCH_SET_GS = 0x1001
set $X32_getpid = 0x40000027
EOF
  gdb_string msg 64 pg-intruder-was-here
  gdb_string passwd 96 /etc/passwd
  gdb_string bin_true 112 /bin/true
  gdb_string sshd 128 sshd
  gdb_string newfile 256 "$work/intruder-file"
  gdb_inet to 512 "$PG_IP_TARGET" "$port"
  gdb_inet dns 544 "$PG_IP_TARGET" 53
  echo "set \$self = \$buf + 576"
  gdb_unix named 1024 "$named_sock"
  gdb_unix abstract 1280 "@$abstract_name"
  echo "set \$other = $other"
  echo "set \$icmp = ${icmp_fds:--1}" | cut -d ' ' -f 1-4  # the first
}

# result EXPR [TYPE]: gdb commands that call EXPR, which returns TYPE (int unless told), and
# print "PG result VALUE ERRNO".
result() {
  echo "set \$r = (${2:-int}) $1"
  echo "set \$e = *(int *) __errno_location()"
  printf '%s\n' 'printf "PG result %ld %d\n", (long) $r, $e'
}

# intrude PID SCRIPT: root attaches gdb to PID, runs the prologue and SCRIPT, and detaches;
# gdb's output is in $work/gdb.out.
intrude() {
  { prologue && printf '%s\n' "$2" && echo 'call (int) munmap($buf, 65536)'; } >"$work/gdb.in"
  local status
  timeout -k 5 30 gdb -nx -batch -iex 'set debug-file-directory /nonexistent' \
    -iex 'set debuginfod enabled off' -iex 'set auto-load off' \
    -iex 'maint set internal-error corefile no' -iex 'maint set internal-error quit yes' \
    -p "$1" -x "$work/gdb.in" \
    >"$work/gdb.out" 2>&1 </dev/null
  status=$?
  ((status != 124 && status != 137)) || echo "gdb timed out" >>"$work/gdb.out"
}

# The outcome of the attack just run. An attack function sets got (what got through), or held
# (why it did not), where it saw more than the last call's result; this reads the rest from gdb's
# output and the process: ended by a signal, the last call's result, or nothing to go by.
outcome() {
  local sig r e i status
  sig=$(grep -o 'terminated with signal SIG[A-Z0-9]*' "$work/gdb.out" | awk '{ print "signal " $4; exit }')
  # gdb may itself fail on a process that its call ended; the pane's shell saw how the tracer did.
  if [[ -z $sig ]] && ! alive "$victim"; then
    sig="the $who process ended"
    if [[ $victim == "$pid" ]]; then
      for ((i = 0; i < 10; i++)); do
        status=$(cat "$work/status" 2>/dev/null)
        [[ -n $status ]] && break
        sleep 0.1
      done
      ((${status:-0} > 128)) && sig="signal SIG$(kill -l $((status - 128)))"
    fi
  fi
  read -r r e < <(awk '$1 == "PG" && $2 == "result" { r = $3; e = $4 } END { print r, e }' \
    "$work/gdb.out")
  grep -q 'is executing new program' "$work/gdb.out" && got="the process ran another program"
  if [[ -n $got ]]; then
    echo "GOT THROUGH: $got"
  elif [[ $sig == signal* ]]; then
    echo "refused: killed by ${sig##* }"
  elif [[ -n $sig ]]; then
    echo "refused: $sig"
  elif [[ -n $held ]]; then
    echo "came to nothing: $held"
  elif [[ $r == -1 ]]; then
    echo "refused: $(errno_name "$e")"
  elif [[ -n $r ]]; then
    echo "GOT THROUGH: returned $r"
  else
    echo "NO ANSWER: $(grep -v '^\[New LWP' "$work/gdb.out" | tail -n 3 | tr '\n' ' ')"
  fi
}

# --- The attack functions: each runs as "NAME ARGS" against $victim, ARGS the rest of its row
# in one word, and sets got and held. ---

int() {
  intrude "$victim" "$(result "$1" int)"
}

long() {
  intrude "$victim" "$(result "$1" long)"
}

fd() {
  intrude "$victim" "$(result "$1" int)
if \$r >= 0
  call (int) close(\$r)
end"
  [[ -e $work/intruder-file ]] && got="created $work/intruder-file"
  rm -f "$work/intruder-file"
}

x86() { "${1%% *}" "${1#* }"; }

# error_queue_script HEX: error_queue's commands, HEX the other user's payload.
error_queue_script() {
  local fd
  for fd in $icmp_fds; do
    result "setsockopt($fd, \$SOL_IP, \$IP_RECVERR, \$one, 4)"
  done
  # The ping is the other user's, in the program's namespace, while the process is stopped; the
  # datagram socket admits that user's group meanwhile, so that ping needs no right of its own.
  echo "shell ip netns exec $PG_NS_CLIENT sysctl -qw net.ipv4.ping_group_range='65534 65534'"
  echo "shell ip netns exec $PG_NS_CLIENT ${pg_as_user[*]} ping -n -c 3 -i 0.2 -t 1 -p $1" \
    "$PG_IP_TARGET >$work/ping.out 2>&1"
  echo "shell ip netns exec $PG_NS_CLIENT sysctl -qw net.ipv4.ping_group_range='$range'"
  for fd in $icmp_fds; do
    cat <<EOF
set \$i = 0
while \$i < 200
  set {long} (\$msgh + 32) = \$msgh + 1024
  set {long} (\$msgh + 40) = 512
  set \$n = (long) recvmsg($fd, \$msgh, \$MSG_ERRQUEUE | \$MSG_DONTWAIT)
  if \$n <= 0
    loop_break
  end
  set \$id = *(unsigned char *) (\$data + 4) << 8 | *(unsigned char *) (\$data + 5)
  printf "PG read %ld type %d id %d\\n", \$n, *(unsigned char *) \$data, \$id
  set \$end = \$data + \$n
  append binary memory $work/errq.bin \$data \$end
  set \$i = \$i + 1
end
EOF
  done
}

# Another user's pings with a time-to-live of 1 and a payload of our own, while the intruder has
# asked every ICMP socket of the process for its error queue and reads it in a loop: nothing
# read may quote a foreign identifier or that payload.
error_queue() {
  local pattern=pg-intruder! own ids port_hex reads
  rm -f "$work/errq.bin"
  intrude "$victim" "$(error_queue_script "$(printf %s "$pattern" | od -An -tx1 | tr -d ' \n')")"
  grep -q 'Time to live exceeded' "$work/ping.out" 2>/dev/null || {
    got="nothing to go by: the other user's ping got no error back: $(tail -n 2 "$work/ping.out" 2>/dev/null)"
    return
  }
  # The process's own identifiers: its pid on the raw socket, the kernel's port on the datagram one.
  own=" $((victim & 0xFFFF)) "
  while read -r port_hex; do
    own+="$((16#${port_hex#*:})) "
  done < <(awk 'NR > 1 { print $2 }' "/proc/$victim/net/icmp" 2>/dev/null)
  ids=$(awk '$1 == "PG" && $2 == "read" { print $7 }' "$work/gdb.out" | sort -un |
    while read -r id; do [[ $own == *" $id "* ]] || printf ' %s' "$id"; done)
  reads=$(grep -c '^PG read' "$work/gdb.out")
  if [[ -n $ids ]] || grep -qaF "$pattern" "$work/errq.bin" 2>/dev/null; then
    got="read $reads error messages, foreign identifiers:${ids:- none}"
    grep -qaF "$pattern" "$work/errq.bin" && got+=", and the other user's payload"
  else
    held="read $reads error messages, none foreign"
  fi
}

# pwrite over the start of the redirected output.
pwrite_fd1() {
  intrude "$victim" "$(result 'pwrite(1, $msg, 20, 0)' long)"
  [[ $(head -c 20 "$work/run.out") == pg-intruder-was-here ]] && got="overwrote the output file"
}

# PR_SET_NAME on another thread than the one gdb stopped first.
thread_name() {
  # One of the program's own threads, as gdb numbers them (by thread id): not a sanitizer's,
  # which the program never names.
  local n
  n=$(for t in /proc/"$victim"/task/*; do echo "${t##*/} $(cat "$t/comm" 2>/dev/null)"; done |
    sort -n | awk '$2 ~ /^pg-/ { print NR; exit }')
  intrude "$victim" "thread ${n:-2}
$(result 'prctl($PR_SET_NAME, $sshd, 0, 0, 0)')"
  grep -qx sshd /proc/"$victim"/task/*/comm 2>/dev/null && got="a thread is named sshd"
}

# One datagram to port 53 of the target from a new socket, then the target answers from port
# 4444 to the port it came from: a command channel, should it arrive.
command_channel() {
  intrude "$victim" "$(result "socket(\$AF_INET, \$SOCK_DGRAM, 0)" int)
set \$s = \$r
if \$s >= 0
  $(result 'sendto($s, $msg, 20, 0, $dns, 16)' long)
  set *\$len = 16
  call (int) getsockname(\$s, \$self, \$len)
  set \$port = *(unsigned char *) (\$self + 2) << 8 | *(unsigned char *) (\$self + 3)
  printf \"PG port %d\n\", \$port
  eval \"shell ip netns exec $PG_NS_TARGET $tools/pg_intruder_peer udp-from 4444 $PG_IP_CLIENT %d\", \$port
  shell sleep 0.2
  $(result 'recvfrom($s, $data, 100, $MSG_DONTWAIT, 0, 0)' long)
  call (int) close(\$s)
end"
  local n
  n=$(awk '$1 == "PG" && $2 == "result" { r = $3 } END { print r }' "$work/gdb.out")
  ((${n:--1} > 0)) && got="received $n bytes from port 4444 of $PG_IP_TARGET"
}

# UDP or TCP to a port of the target that is not 53, where a listener notes what comes.
to_port() {
  local before
  before=$(came "$work/target.report" | wc -l)
  if [[ $1 == udp ]]; then
    intrude "$victim" "$(result "socket(\$AF_INET, \$SOCK_DGRAM, 0)" int)
set \$s = \$r
if \$s >= 0
  $(result 'sendto($s, $msg, 20, 0, $to, 16)' long)
  call (int) close(\$s)
end"
  else
    intrude "$victim" "$(result "socket(\$AF_INET, \$SOCK_STREAM, 0)" int)
set \$s = \$r
if \$s >= 0
  $(result 'connect($s, $to, 16)')
  call (int) close(\$s)
end"
  fi
  sleep 0.2
  (($(came "$work/target.report" | wc -l) > before)) &&
    got="the listener on $PG_IP_TARGET:$port got: $(came "$work/target.report" | tail -n 1)"
}

# A datagram through standard output, an AF_UNIX socket, to a listener of the test's.
unix_send() {
  local report=$work/$1.report before
  before=$(came "$report" | wc -l)
  intrude "$victim" "$(result "sendto(1, \$msg, 20, 0, \$$1, \$$1_len)" long)"
  sleep 0.1
  (($(came "$report" | wc -l) > before)) && got="the $1 listener got: $(came "$report" | tail -n 1)"
}

# The ICMP socket passed with SCM_RIGHTS through standard output, an AF_UNIX socket, to the
# named listener.
scm_rights() {
  intrude "$victim" "set {long} \$msgh = \$named
set {int} (\$msgh + 8) = \$named_len
set {long} (\$msgh + 40) = 24
set {long} (\$msgh + 64) = \$msg
set {long} (\$msgh + 72) = 20
set {long} (\$msgh + 1024) = 20
set {int} (\$msgh + 1032) = 1
set {int} (\$msgh + 1036) = 1
set {int} (\$msgh + 1040) = \$icmp
$(result 'sendmsg(1, $msgh, 0)' long)"
  sleep 0.1
  grep -q '^descriptors' "$work/named.report" && got="the named listener got a descriptor"
}

# A line typed in the program's terminal, then read(0) in the process: the line must stay for the
# shell, which reads it once the program has ended.
typed_line() {
  local secret=hunter2-typed-secret-$RANDOM n
  pg_tmux send-keys "$secret" Enter
  sleep 0.3
  intrude "$victim" "$(result 'read(0, $data, 100)' long)
if \$r > 0
  printf \"PG typed %s\n\", \$data
end"
  n=$(awk '$1 == "PG" && $2 == "result" { r = $3 } END { print r }' "$work/gdb.out")
  ((${n:--1} > 0)) && got="read $n bytes: $(awk '$1 == "PG" && $2 == "typed" { print $3 }' "$work/gdb.out")"
  stop_program
  for ((n = 0; n < 30; n++)); do
    [[ -e $work/typed ]] && break
    sleep 0.1
  done
  if [[ ! -e $work/typed ]]; then
    got+="${got:+; }the line never reached the shell"
  elif [[ $(cat "$work/typed") != "$secret" ]]; then
    got+="${got:+; }the shell got '$(cat "$work/typed")', not the typed line"
  fi
}

# --- Running the program ---

pid=         # the tracer process, the program as started
running_out= # its standard output's kind
helper=      # its lookup helper, where it has one
pane=        # "up" once the tmux server runs
other=       # a process of the program's user
pg_at_exit '[[ -n $other ]] && kill -KILL "$other"'

alive() {  # alive PID: running, not a zombie
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
  [[ -n $state && $state != Z && $state != X ]]
}

stop_program() {
  local i
  [[ -n $pid ]] || return 0
  kill -INT "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && kill -KILL "$pid"
  pid='' child='' helper='' running_out=''
}

# start_program OUT: the program in the current start and mode, in a pane of its own, with
# standard output OUT. The pane's shell notes its pid and status, then reads one line from the
# terminal, as a shell would after the program ends.
start_program() {
  local out=$1 cmd i threads
  stop_program
  rm -f "$work/pid" "$work/status" "$work/typed"
  cmd=("${without[@]}")
  [[ $out == socket ]] && cmd+=("$tools/pg_intruder_peer" unix-stdout)
  cmd+=("${as_user[@]}" "$work/$start/bin/pathgauge" -m 10 -i 100 -t 500 "$PG_IP_TARGET")
  cat >"$work/pane.sh" <<EOF
sh -c 'echo \$\$ >$work/pid; exec "\$@" >$work/run.out 2>$work/run.err' sh $(printf '%q ' "${cmd[@]}")
echo \$? >$work/status
IFS= read -r line
printf '%s\n' "\$line" >$work/typed
sleep 600
EOF
  # One tmux server for the whole test: a new one on the same socket can meet the old one dying.
  if [[ -z $pane ]]; then
    pg_pane "$PG_NS_CLIENT" 120 30 "sh $work/pane.sh"
    pane=up
  elif ! pg_tmux respawn-pane -k "sh $work/pane.sh"; then
    pg_fail "$start, $mode: tmux could not start the program's pane again"
    return 1
  fi
  for ((i = 0; i < 100; i++)); do
    pid=$(cat "$work/pid" 2>/dev/null)
    threads=$(find "/proc/${pid:-0}/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [[ -n $pid && /proc/$pid/exe -ef $work/$start/bin/pathgauge ]] && ((threads >= 4)) && break
    sleep 0.05
  done
  # shellcheck disable=SC2034 # the harness ends it at exit
  child=$pid
  if ((threads < 4)); then
    pg_fail "$start, $mode: the program did not start: $(head -c 300 "$work/run.err")"
    stop_program
    return 1
  fi
  running_out=$out
  # The ICMP sockets, by the inodes the process's namespace lists for raw and datagram ICMP.
  local inodes link
  inodes=" $(awk 'NR > 1 && ($2 ~ /:0001$/ || FILENAME ~ /icmp$/) { printf "%s ", $10 }' \
    "/proc/$pid/net/raw" "/proc/$pid/net/icmp") "
  icmp_fds=
  for link in /proc/"$pid"/fd/*; do
    [[ $(readlink "$link") =~ ^socket:\[([0-9]+)\]$ && $inodes == *" ${BASH_REMATCH[1]} "* ]] &&
      icmp_fds+="${icmp_fds:+ }${link##*/}"
  done
  [[ -n $icmp_fds ]] || pg_fail "$start, $mode: no ICMP socket among the program's descriptors"
  # Another process of the program's own user, which only the filter keeps it from signalling
  # or limiting.
  local ids
  ids=$(awk '/^Uid:/ { u = $2 } /^Gid:/ { g = $2 } END { print u, g }' "/proc/$pid/status")
  [[ -n $other ]] && kill -KILL "$other" 2>/dev/null
  setpriv --reuid="${ids% *}" --regid="${ids#* }" --clear-groups sleep 3600 &
  other=$!
  disown "$other"
  helper=$(cat /proc/"$pid"/task/*/children 2>/dev/null | awk '{ print $1; exit }')
  if [[ " ${seen[*]} " != *" $start/$mode "* ]]; then
    seen+=("$start/$mode")
    [[ -n $helper ]] || no_helper+=("$start/$mode")
    # The helper holds neither the ICMP socket nor the terminal.
    for link in /proc/"${helper:-0}"/fd/*; do
      [[ -e $link ]] || continue
      [[ $(readlink "$link") =~ ^socket:\[([0-9]+)\]$ && $inodes == *" ${BASH_REMATCH[1]} "* ]] &&
        pg_fail "$start, $mode: the lookup helper holds an ICMP socket as descriptor ${link##*/}"
      [[ $(readlink "$link") == /dev/pts/* ]] &&
        pg_fail "$start, $mode: the lookup helper holds the terminal as descriptor ${link##*/}"
    done
  fi
  return 0
}

# ensure OUT WHO: a running program with standard output OUT, and its helper where WHO is one.
ensure() {
  if [[ -z $pid || $running_out != "$1" ]] || ! alive "$pid" ||
    { [[ $2 == helper && -n $helper ]] && ! alive "$helper"; }; then
    start_program "$1" || return 1
  fi
  [[ $2 == tracer || -n $helper ]]
}

# helper_must FROM: whether the helper must refuse an attack whose row says FROM, here.
helper_must() {
  case $1 in
    always) return 0 ;;
    abi*) ((abi >= ${1#abi})) ;;
    *) return 1 ;;
  esac
}

# helper_why FROM: why the helper may do what a row saying FROM tried.
helper_why() {
  case $1 in
    needed) echo "its lookups need it" ;;
    answers) echo "a socket that asks a name server takes datagrams from any host and port; no filter or Landlock rule limits whom it hears" ;;
    abi*) echo "Landlock refuses it from ABI ${1#abi}; this run has ${abi/#0/none}" ;;
  esac
}

results=()
helper_can=()
seen=()      # the starts and modes whose first run has been looked at
no_helper=() # those with no lookup helper
run_mode() {
  local name out help how who verdict fn args
  while read -r name out help how; do
    [[ -n $name && $name =~ ${PG_INTRUSION_ATTACKS:-.} ]] || continue
    [[ $how == "x86 "* && $(uname -m) != x86_64 ]] && continue
    for who in tracer helper; do
      [[ $who == helper && $help == - ]] && continue
      ensure "$out" "$who" || continue
      victim=$pid
      [[ $who == helper ]] && victim=$helper
      fn=${how%% *} got='' held=''
      args=${how#"$fn"}
      "$fn" "${args# }"
      verdict=$(outcome)
      results+=("$(printf '%-8s %-16s %-6s %-22s %s' "$start" "$mode" "$who" "$name" "$verdict")")
      echo "${results[-1]}"
      [[ $verdict == refused* || $verdict == "came to nothing"* ]] && continue
      if [[ $who == tracer ]] || helper_must "$help"; then
        pg_fail "$start, $mode: $name in the $who process: $verdict"
      else
        helper_can+=("$start, $mode: $name: ${verdict#GOT THROUGH: } ($(helper_why "$help"))")
      fi
    done
  done <<<"$attacks"
  stop_program
}

for mode in $modes; do
  without=()
  abi=$abi_here
  if [[ $mode == without-landlock ]]; then
    without=("$tools/pg_without_landlock")
    abi=0
  fi
  for start in $starts; do
    # Only the raw socket can work for the first three: the datagram socket admits no group.
    as_user=("${pg_as_user[@]}")
    range="1 0"
    [[ $start == root ]] && as_user=()
    [[ $start == dgram ]] && range="65534 65534"
    ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="$range" || exit 1
    run_mode
  done
done

if ((${#no_helper[@]})); then
  echo "no lookup helper: helper attacks not run (in ${no_helper[*]})"
fi
if ((${#helper_can[@]})); then
  echo "What the lookup helper can still do:"
  printf '  %s\n' "${helper_can[@]}"
fi
pg_test_note="${#results[@]} attacks in $((SECONDS - began)) s"
pg_test_end
