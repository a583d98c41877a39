# shellcheck shell=bash
# Sourced by the whole-process benchmarks: what they read off a running process, and the shapes
# of the namespace network (tests/lib/netns.sh) that make hops beyond the target answer or stay
# silent.

# pg_on_cpu PID: microseconds every live thread of PID has spent on a CPU (the scheduler's own
# count, in nanoseconds, in /proc/PID/task/*/schedstat).
pg_on_cpu() {
  local f n sum=0
  for f in /proc/"$1"/task/*/schedstat; do
    read -r n _ <"$f" && sum=$((sum + n))
  done
  echo $((sum / 1000))
}

# pg_wakeups PID: the voluntary context switches of every live thread of PID so far.
pg_wakeups() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# pg_echoes PID: "SENT ANSWERS": the Echo Requests sent from PID's network namespace so far, and
# the Echo Replies, Time Exceeded and Destination Unreachable messages it received (the kernel's
# ICMP counters: the probes on the wire, whoever sent them).
pg_echoes() {
  awk '/^Icmp:/ && !names { for (i = 2; i <= NF; i++) col[$i] = i; names = 1; next }
    /^Icmp:/ { print $col["OutEchos"], $col["InEchoReps"] + $col["InTimeExcds"] + $col["InDestUnreachs"] }' \
    "/proc/$1/net/snmp"
}

# pg_shape_net answered|silent|reached: after pg_net_up. answered: r2 cuts every Echo Request
# that arrives with a time-to-live below 60 down to 1, so r2 answers hops 2 to 30 with Time
# Exceeded (ping's requests leave with 64 and pass untouched). silent: the target drops Echo
# Requests that arrive with a time-to-live below 60, so hops 3 and beyond time out. reached: the
# network as it is, the target 3 hops away.
pg_shape_net() {
  case $1 in
    answered)
      ip netns exec "$PG_NS_R2" nft -f - <<'EOF'
table ip pg_bench {
  chain pre {
    type filter hook prerouting priority -150; policy accept;
    icmp type echo-request ip ttl < 60 ip ttl set 1
  }
}
EOF
      ;;
    silent)
      ip netns exec "$PG_NS_TARGET" nft -f - <<'EOF'
table ip pg_bench {
  chain in {
    type filter hook input priority 0; policy accept;
    icmp type echo-request ip ttl < 60 drop
  }
}
EOF
      ;;
    reached) ;;
    *) return 2 ;;
  esac
}
