# shellcheck shell=bash
# Sourced by the Windows tests, after harness.sh and pg_test_net: wine in the namespace network.
# wine's sockets live in its server's network namespace, so the prefix's server runs inside the
# client's; and since a run that stops with answers still pending can leave wine's ICMP hung for
# the next program of the same server (README.md), every run here gets a server of its own.
#
#   pg_wine_server || exit 1
#   pg_wine_until_marked "$work/run" "$exe" -i 100 -t 1000 "$PG_NAME_TARGET"
#   ((pg_wine_status == 0)) || pg_fail "exit status $pg_wine_status"

pg__wine_server_up=0
# shellcheck disable=SC2034 # read by the scripts that source this file
pg_wine_status=0

# pg_wine_server: a fresh wineserver for WINEPREFIX in the client's namespace. The one before is
# stopped and awaited first (a wine process started while a server shuts down stalls); the last
# is stopped at exit, before the namespaces go.
pg_wine_server() {
  if ((pg__wine_server_up)); then
    wineserver -k 2>/dev/null
  else
    pg_at_exit "wineserver -k; wineserver -w"
    pg__wine_server_up=1
  fi
  wineserver -w
  ip netns exec "$PG_NS_CLIENT" wineserver -p || {
    echo "FAIL: cannot start a wineserver in the client namespace"
    return 1
  }
}

# pg_wine_until_marked BASE EXE ARG...: runs EXE under wine in the client's namespace, standard
# output to BASE.out and standard error to BASE.err, until the row of hop 3 carries the check
# mark with at least 3 answers (or 30 s have passed, or the program has ended), then interrupts
# it as Ctrl+C would; its exit status goes to pg_wine_status (201: no fresh server after it). A
# fresh server follows, for the answers that may still have been pending. A background job of a
# script starts with SIGINT ignored; a user's Ctrl+C finds it at its default, so the program
# gets that.
# shellcheck disable=SC2034 # pg_wine_status is read by the scripts that source this file
pg_wine_until_marked() {
  local base=$1 i frame row
  shift
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" wine "$@" >"$base.out" \
    2>"$base.err" </dev/null &
  child=$!
  # wine's first start in a namespace takes seconds.
  for ((i = 0; i < 300; i++)); do
    frame=$(pg_frame "$base.out" 2>/dev/null) || frame=
    row=$(pg_row "$frame" 3 2>/dev/null) || row=
    [[ -n $row && $(pg_col "$row" mark) == yes && $(pg_col "$row" rcv) -ge 3 ]] && break
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  pg_interrupt "$child"
  pg_wine_status=$?
  child=
  pg_wine_server || pg_wine_status=201
}
