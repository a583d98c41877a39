# shellcheck shell=bash
# Sourced by the integration tests: builds a private four-namespace network and tears it down on
# every exit, failed or not; and decides what a test that cannot run does (pg_skip).
#
#   client 198.18.1.2 --- 198.18.1.1 r1 198.18.2.1 --- 198.18.2.2 r2 198.18.3.1 --- 198.18.3.2 target
#
# Only 198.18.0.0/15 is routed and no namespace has a default route, so nothing can leave the
# namespaces: a packet to any other address fails at once with "network unreachable". The client's
# /etc/hosts (bind-mounted by `ip netns exec` from /etc/netns/<client>/) names the routers and the
# target, so reverse lookups answer from that file, and its resolv.conf points at the client's own
# loopback, where nothing listens: a DNS query, should one be made, is refused on the spot.
#
# Usage: source netns.sh; pg_net_up || exit 1; ip netns exec "$PG_NS_CLIENT" ...
# (a test has harness.sh do this). pg_at_exit CMD adds a command to run at exit before the
# namespaces go away (stop a process); they run the last first, so what was made later goes
# before what it stands on.
# pg_net_add_flooder, after pg_net_up, adds a fifth namespace on a second link of the client's:
#
#   client 198.18.5.1 (c1) --- 198.18.5.2 (f0) flood
#
# so traffic aimed at the client from there shares none of the links the probes and answers use.

PG_NS_PREFIX="pg-$$-"
PG_NS_CLIENT="${PG_NS_PREFIX}client"
PG_NS_R1="${PG_NS_PREFIX}r1"
PG_NS_R2="${PG_NS_PREFIX}r2"
PG_NS_TARGET="${PG_NS_PREFIX}target"
PG_NS_FLOOD="${PG_NS_PREFIX}flood"

PG_IP_CLIENT=198.18.1.2
PG_IP_R1=198.18.1.1      # r1 answers a probe from the interface it came in on
PG_IP_R2=198.18.2.2
PG_IP_TARGET=198.18.3.2
PG_IP_FLOOD=198.18.5.2
PG_NAME_R1=r1.pathgauge.test
PG_NAME_R2=r2.pathgauge.test
PG_NAME_TARGET=target.pathgauge.test

pg__exit_cmds=()
pg__made_ns=()
pg__made_etc_netns=0

pg_at_exit() { pg__exit_cmds=("$1" "${pg__exit_cmds[@]}"); }

# The ordinary user whom the tests run the program as, with no supplementary groups: a command
# prefix, "${pg_as_user[@]}" CMD, or the PREFIX argument of a test's own run helper.
# shellcheck disable=SC2034 # used by the scripts that source this file
pg_as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# pg_skip REASON: the test cannot run here. Outside CI it is skipped (ctest reports exit 77 as
# skipped); under CI=true it fails with the reason, so a run without root or a tool cannot pass.
pg_skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: cannot run, and CI=true allows no skips: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

# pg_require TOOL...: root and every TOOL, or the test cannot run (see pg_skip).
pg_require() {
  local tool
  [[ $EUID -eq 0 ]] || pg_skip "needs root to build network namespaces"
  for tool in "$@"; do
    command -v "$tool" >/dev/null || pg_skip "$tool is not installed"
  done
}

# pg_copy_for_user BIN DIR: copies BIN to DIR/bin/pathgauge where an unprivileged user can run
# it, wherever the build tree lives (a checkout only root can enter, say).
pg_copy_for_user() {
  mkdir "$2/bin" && cp "$1" "$2/bin/pathgauge" || return 1
  chmod 755 "$2" "$2/bin" "$2/bin/pathgauge"
}

# pg_interrupt PID: Ctrl+C for a program under test, then waits for it. Returns its exit status,
# or 200 when it was still running 5 s later and had to be killed.
pg_interrupt() {
  local pid=$1 i
  kill -INT "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid"
    return 200
  fi
  wait "$pid"
}

pg_net_down() {
  local ns
  for ns in "${pg__made_ns[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  pg__made_ns=()
  [[ $pg__made_etc_netns -eq 1 ]] && rmdir /etc/netns 2>/dev/null
  return 0
}

pg__on_exit() {
  local status=$? cmd
  trap - EXIT
  for cmd in "${pg__exit_cmds[@]}"; do
    eval "$cmd" 2>/dev/null
  done
  pg_net_down
  exit "$status"
}

# Namespaces of earlier runs that were killed outright (SIGKILL leaves no trap to run): their
# owner's process number is gone.
pg__remove_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^pg-([0-9]+)-(client|r1|r2|target|flood)$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [[ $pid == "$$" ]] && continue
    kill -0 "$pid" 2>/dev/null && continue
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}

pg__ns() {  # pg__ns NS CMD...: run CMD in NS, naming the failing command
  local ns=$1
  shift
  ip netns exec "$ns" "$@" || {
    echo "netns: in $ns: $* failed" >&2
    return 1
  }
}

pg__add_ns() {
  ip netns add "$1" || return 1
  pg__made_ns+=("$1")
  pg__ns "$1" ip link set lo up || return 1
  # No IPv6: router solicitations and duplicate address probes would only add noise.
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null
  ip netns exec "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 2>/dev/null
  return 0
}

# pg__link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair made straight inside the two namespaces,
# so no interface ever appears in the machine's own namespace.
pg__link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || {
    echo "netns: veth $1/$2 - $4/$5 failed" >&2
    return 1
  }
  pg__ns "$1" ip addr add "$3/24" dev "$2" &&
    pg__ns "$1" ip link set "$2" up &&
    pg__ns "$4" ip addr add "$6/24" dev "$5" &&
    pg__ns "$4" ip link set "$5" up
}

# pg__trap_exit: pg__on_exit at every end of the script, a signal's included.
pg__trap_exit() {
  trap pg__on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

pg_net_up() {
  pg__trap_exit
  pg__remove_stale

  local ns
  for ns in "$PG_NS_CLIENT" "$PG_NS_R1" "$PG_NS_R2" "$PG_NS_TARGET"; do
    pg__add_ns "$ns" || return 1
  done

  pg__link "$PG_NS_CLIENT" c0 "$PG_IP_CLIENT" "$PG_NS_R1" a0 "$PG_IP_R1" || return 1
  pg__link "$PG_NS_R1" b0 198.18.2.1 "$PG_NS_R2" a0 "$PG_IP_R2" || return 1
  pg__link "$PG_NS_R2" b0 198.18.3.1 "$PG_NS_TARGET" t0 "$PG_IP_TARGET" || return 1

  # Routes for the test range only; deliberately no default route anywhere.
  pg__ns "$PG_NS_CLIENT" ip route add 198.18.0.0/15 via "$PG_IP_R1" || return 1
  pg__ns "$PG_NS_R1" ip route add 198.18.3.0/24 via "$PG_IP_R2" || return 1
  pg__ns "$PG_NS_R2" ip route add 198.18.1.0/24 via 198.18.2.1 || return 1
  pg__ns "$PG_NS_TARGET" ip route add 198.18.0.0/15 via 198.18.3.1 || return 1

  for ns in "$PG_NS_R1" "$PG_NS_R2"; do
    pg__ns "$ns" sysctl -qw net.ipv4.ip_forward=1 || return 1
  done
  # Every probe of a fast test run must get its answer, so nothing that answers may rate-limit.
  for ns in "$PG_NS_R1" "$PG_NS_R2" "$PG_NS_TARGET"; do
    pg__ns "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0 || return 1
  done

  [[ -d /etc/netns ]] || pg__made_etc_netns=1
  mkdir -p "/etc/netns/$PG_NS_CLIENT" || return 1
  cat >"/etc/netns/$PG_NS_CLIENT/hosts" <<EOF || return 1
127.0.0.1 localhost
$PG_IP_CLIENT client.pathgauge.test
$PG_IP_R1 $PG_NAME_R1
198.18.2.1 r1-b.pathgauge.test
$PG_IP_R2 $PG_NAME_R2
198.18.3.1 r2-b.pathgauge.test
$PG_IP_TARGET $PG_NAME_TARGET
EOF
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' \
    >"/etc/netns/$PG_NS_CLIENT/resolv.conf" || return 1

  # The path must work before any test reads a screen from it.
  pg__ns "$PG_NS_CLIENT" ping -c 1 -W 2 -q "$PG_IP_TARGET" >/dev/null || return 1
}

pg_net_add_flooder() {
  pg__add_ns "$PG_NS_FLOOD" || return 1
  pg__link "$PG_NS_CLIENT" c1 198.18.5.1 "$PG_NS_FLOOD" f0 "$PG_IP_FLOOD" || return 1
  pg__ns "$PG_NS_FLOOD" ip route add 198.18.1.0/24 via 198.18.5.1 || return 1
  pg__ns "$PG_NS_FLOOD" ping -c 1 -W 2 -q "$PG_IP_CLIENT" >/dev/null || return 1
}
