#!/usr/bin/env bash
# Traces a three-hop network of namespaces with the real program, first over a raw socket as root,
# then over a datagram socket as an ordinary user, and reads each run's last screen: clean path,
# a router that never answers, a target that answers with Destination Unreachable.
#
# Usage: bash path_test.sh <path to pathgauge>. Exit 0 passed, 1 failed, 77 skipped
# (never under CI=true: a test that cannot run fails there).
set -uo pipefail

# shellcheck source=tests/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
pg_test_begin --program --root "ip nft setpriv sysctl ping" --work path --net -- "$@"
pg_copy_for_user "$bin" "$work" || exit 1

# trace NAME [PREFIX...]: runs the program in the client namespace (behind PREFIX, e.g. setpriv)
# for about 3 s with fast probing, then interrupts it as Ctrl+C would. Leaves $work/NAME.out,
# $work/NAME.err and the exit status in $status.
trace() {
  local name=$1
  shift
  # A background job of a script starts with SIGINT ignored; a terminal user's Ctrl+C finds it at
  # its default, so give the program that.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$work/bin/pathgauge" \
    -i 100 -t 500 "$PG_IP_TARGET" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  child=$!
  sleep 3
  pg_interrupt "$child"
  status=$?
  child=
  ((status != 200)) || pg_fail "$name: still running 5 s after SIGINT"
}

show() {  # the evidence for a failed check
  echo "--- $1: last frame"
  pg_frame "$work/$1.out" || echo "(no frame)"
  echo "--- $1: standard error"
  cat "$work/$1.err"
  echo "---"
}

# A run ended in order: status 0, nothing on standard error, screen cleared, then the stop line.
check_stopped() {
  local name=$1
  [[ $status -eq 0 ]] || pg_fail "$name: exit status $status, want 0"
  [[ -s $work/$name.err ]] && pg_fail "$name: unexpected standard error: $(head -c 300 "$work/$name.err")"
  cmp -s <(tail -c 26 "$work/$name.out") <(printf '\033[2J\033[Hpathgauge stopped.\n') ||
    pg_fail "$name: output does not end with the clearing and the stop line"
}

# check_row NAME FRAME HOP HOST LOSS LAST MARK: LAST is "number" for any round-trip figure.
check_row() {
  local name=$1 frame=$2 hop=$3 host=$4 loss=$5 last=$6 mark=$7 row got
  row=$(pg_row "$frame" "$hop") || {
    pg_fail "$name: no row for hop $hop"
    return 1
  }
  local bad=0
  got=$(pg_col "$row" host)
  [[ $got == "$host" ]] || { pg_fail "$name: hop $hop host '$got', want '$host'"; bad=1; }
  got=$(pg_col "$row" loss)
  [[ $got == "$loss" ]] || { pg_fail "$name: hop $hop loss '$got', want '$loss'"; bad=1; }
  got=$(pg_col "$row" last)
  if [[ $last == number ]]; then
    [[ $got =~ ^[0-9]+\.[0-9]$ ]] || { pg_fail "$name: hop $hop Last '$got', want a time"; bad=1; }
  else
    [[ $got == "$last" ]] || { pg_fail "$name: hop $hop Last '$got', want '$last'"; bad=1; }
  fi
  got=$(pg_col "$row" mark)
  [[ $got == "$mark" ]] || { pg_fail "$name: hop $hop check mark '$got', want '$mark'"; bad=1; }
  # 3 s of rounds 100 ms apart: well over ten probes per hop, or the interval was not applied.
  got=$(pg_col "$row" snt)
  [[ $got =~ ^[0-9]+$ && $got -ge 10 && $got -le 40 ]] ||
    { pg_fail "$name: hop $hop sent '$got', want 10 to 40"; bad=1; }
  return $bad
}

# check_screen NAME HOST1 LOSS1 LAST1 HOST2 LOSS2 LAST2 HOST3 LOSS3 LAST3: three rows, only the
# third with the check mark. A probe may be in flight at the very moment of a snapshot (its hop
# then shows a passing loss), so a screen that fails is compared once more with the frame before.
check_screen() {
  local name=$1 n frame rows ok
  shift
  for n in 1 2; do
    frame=$(pg_frame "$work/$name.out" "$n") || {
      pg_fail "$name: fewer than $n frames on standard output"
      show "$name"
      return
    }
    ok=1
    rows=$(pg_rows "$frame" | awk '{print $1}' | tr '\n' ' ')
    [[ $rows == "1 2 3 " ]] || { [[ $n -eq 2 ]] && pg_fail "$name: rows '$rows', want '1 2 3 '"; ok=0; }
    for hop in 1 2 3; do
      local i=$(((hop - 1) * 3)) mark=no
      [[ $hop -eq 3 ]] && mark=yes
      if [[ $n -eq 1 ]]; then
        (check_row "$name" "$frame" "$hop" "${@:i+1:1}" "${@:i+2:1}" "${@:i+3:1}" "$mark" >/dev/null) ||
          ok=0
      else
        check_row "$name" "$frame" "$hop" "${@:i+1:1}" "${@:i+2:1}" "${@:i+3:1}" "$mark" || ok=0
      fi
    done
    [[ $ok -eq 1 ]] && return
  done
  show "$name"
}

# rule_hit NS TABLE: the table's counter saw packets, so the scenario really took place. The
# listing is read whole first: nft writes it line by line, and under pipefail a grep -q that
# stops at its match would fail the pipeline with nft's SIGPIPE now and then.
rule_hit() {
  local listing
  listing=$(ip netns exec "$1" nft list table ip "$2") || return 1
  [[ $listing =~ counter\ packets\ [1-9] ]]
}

clean_path=("$PG_NAME_R1" "0.0%" number "$PG_NAME_R2" "0.0%" number "$PG_NAME_TARGET" "0.0%" number)

# 1. Raw socket, as root.
trace raw-clean
check_stopped raw-clean
check_screen raw-clean "${clean_path[@]}"

# 2. Without a ping group range, an ordinary user has neither socket kind.
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="1 0"
timeout -k 2 -s INT 5 ip netns exec "$PG_NS_CLIENT" "${pg_as_user[@]}" "$work/bin/pathgauge" \
  "$PG_IP_TARGET" >"$work/user-denied.out" 2>"$work/user-denied.err" </dev/null
status=$?
[[ $status -eq 1 ]] || pg_fail "user-denied: exit status $status, want 1"
want='Error: cannot open ICMP socket (run as Administrator): '
got=$(head -n 1 "$work/user-denied.err")
[[ $got == "$want"?* ]] || pg_fail "user-denied: standard error '$got', want '$want...'"
[[ -s $work/user-denied.out ]] && pg_fail "user-denied: wrote to standard output"

# 3. Datagram socket, as an ordinary user within the range.
ip netns exec "$PG_NS_CLIENT" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
trace dgram-clean "${pg_as_user[@]}"
check_stopped dgram-clean
check_screen dgram-clean "${clean_path[@]}"

# 4. r2 forwards but never tells: its Time Exceeded messages are dropped on the way out.
silent_path=("$PG_NAME_R1" "0.0%" number "???" "100.0%" timeout "$PG_NAME_TARGET" "0.0%" number)
ip netns exec "$PG_NS_R2" nft -f - <<'EOF' || pg_fail "nft in r2"
table ip pg_silent {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type time-exceeded counter drop
  }
}
EOF
trace raw-silent
check_stopped raw-silent
check_screen raw-silent "${silent_path[@]}"
trace dgram-silent "${pg_as_user[@]}"
check_stopped dgram-silent
check_screen dgram-silent "${silent_path[@]}"
rule_hit "$PG_NS_R2" pg_silent || pg_fail "silent: r2 sent no Time Exceeded for the rule to drop"
ip netns exec "$PG_NS_R2" nft delete table ip pg_silent

# 5. The target refuses Echo Requests with host unreachable: that still ends the path at hop 3.
ip netns exec "$PG_NS_TARGET" nft -f - <<'EOF' || pg_fail "nft in target"
table ip pg_refuse {
  chain in {
    type filter hook input priority 0; policy accept;
    icmp type echo-request counter reject with icmp type host-unreachable
  }
}
EOF
trace raw-unreach
check_stopped raw-unreach
check_screen raw-unreach "${clean_path[@]}"
trace dgram-unreach "${pg_as_user[@]}"
check_stopped dgram-unreach
check_screen dgram-unreach "${clean_path[@]}"
rule_hit "$PG_NS_TARGET" pg_refuse || pg_fail "unreach: the target's reject rule never matched"

pg_test_end
