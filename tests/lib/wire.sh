# shellcheck shell=bash
# Sourced by the whole-program tests and benchmarks that hold the screen against the wire, after
# netns.sh and screen.sh: a capture with kernel timestamps on the client's link (pg_wire_capture,
# beside the binary), busy loops on every core, and the comparison of a screen's hop rows with
# the capture's figures for the same probes.
#
# Usage: pg_wire_setup WORK_DIR CAPTURE_BIN after pg_net_up; then either pg_wire_trace, or
# pg_wire_start NAME, a run of the program, pg_wire_stop; then pg_wire_compare NAME MODE.

pg__wire_work=
pg__wire_bin=
pg__wire_pid=
pg__wire_child=
pg__busy_pids=()

pg_wire_setup() {
  pg__wire_work=$1 pg__wire_bin=$2
  # shellcheck disable=SC2016 # expanded at exit
  pg_at_exit '[[ -n $pg__wire_child ]] && kill -KILL "$pg__wire_child"'
  # shellcheck disable=SC2016
  pg_at_exit '[[ -n $pg__wire_pid ]] && kill -KILL "$pg__wire_pid"'
  pg_at_exit pg_busy_stop
}

# pg_busy_start: one busy loop per core, all at the program's own priority, so every thread of
# the program competes for a core as it would on a machine that is fully used. Each loop ends by
# itself after 120 s, should the script be killed before it can stop them.
pg_busy_start() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    bash -c 'while ((SECONDS < 120)); do :; done' &
    pg__busy_pids+=($!)
  done
  sleep 0.2  # let the scheduler spread them before anything is measured
}

pg_busy_stop() {
  local pid
  for pid in "${pg__busy_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pg__busy_pids=()
  return 0
}

# pg_wire_start NAME: starts the capture on the client's link toward r1 (c0); its report goes to
# WORK_DIR/NAME.wire. Fails when it is not listening within 5 s.
pg_wire_start() {
  local err=$pg__wire_work/$1.wire.err i
  ip netns exec "$PG_NS_CLIENT" "$pg__wire_bin" --dev c0 --seconds 120 \
    >"$pg__wire_work/$1.wire" 2>"$err" </dev/null &
  pg__wire_pid=$!
  for ((i = 0; i < 50; i++)); do
    grep -q 'listening on' "$err" 2>/dev/null && return 0
    kill -0 "$pg__wire_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "wire: capture did not start: $(cat "$err")"
  return 1
}

# pg_wire_stop: ends the capture, which then writes its report.
pg_wire_stop() {
  [[ -n $pg__wire_pid ]] || return 1
  kill -INT "$pg__wire_pid"
  wait "$pg__wire_pid"
  local status=$?
  pg__wire_pid=
  return $status
}

# pg_wire_trace NAME quiet|busy SECONDS PROGRAM [PREFIX...]: one run of PROGRAM in the client
# namespace (behind PREFIX, e.g. setpriv) with fast probing (-i 50 -t 1000) under the capture,
# with busy loops on every core for "busy", interrupted after SECONDS as Ctrl+C would. Leaves
# WORK_DIR/NAME.out, .err and .wire; prints a "FAIL: ..." line and returns 1 for a run that did
# not end in order (the figures may still be compared).
pg_wire_trace() {
  local name=$1 load=$2 seconds=$3 program=$4 status bad=0
  shift 4
  [[ $load == busy ]] && pg_busy_start
  pg_wire_start "$name" || {
    echo "FAIL: $name: no capture"
    pg_busy_stop
    return 1
  }
  # A background job of a script starts with SIGINT ignored; give the program the default.
  env --default-signal=INT,TERM ip netns exec "$PG_NS_CLIENT" "$@" "$program" \
    -i 50 -t 1000 "$PG_IP_TARGET" >"$pg__wire_work/$name.out" 2>"$pg__wire_work/$name.err" \
    </dev/null &
  pg__wire_child=$!
  sleep "$seconds"
  pg_interrupt "$pg__wire_child"
  status=$?
  pg__wire_child=
  sleep 0.3  # the answers to the last probes are still on their way to the capture
  pg_wire_stop || {
    echo "FAIL: $name: the capture failed: $(cat "$pg__wire_work/$name.wire.err")"
    bad=1
  }
  pg_busy_stop
  if ((status == 200)); then
    echo "FAIL: $name: still running 5 s after SIGINT"
    bad=1
  elif ((status != 0)); then
    echo "FAIL: $name: exit status $status, want 0"
    bad=1
  fi
  if [[ -s $pg__wire_work/$name.err ]]; then
    echo "FAIL: $name: unexpected standard error: $(head -c 300 "$pg__wire_work/$name.err")"
    bad=1
  fi
  return $bad
}

# pg_wire_compare NAME MODE: compares the hop rows of the last frame in WORK_DIR/NAME.out with
# the capture in WORK_DIR/NAME.wire and prints a table of both, one line per hop. Returns 1 and
# prints a "FAIL: ..." line for every bound that does not hold.
#
# The same probes: a hop's Snt counts its first Snt requests on the wire (a probe is counted
# before it leaves, and the capture runs past the program's stop; the requests after those must
# all have left in the program's last half second), and its Rcv the first Rcv of
# their answers in the order they arrived. At most one answer may still have been on its way
# when the frame was taken (its probe's reply had not been read yet), so Rcv may be one below
# the wire's answer count; one more missing answer is a lost reply.
#
# MODE counts checks only that; MODE timing also holds Avg, Best and Wrst against the wire's
# mean, best and worst of the answers Rcv counts: Avg within 0.15 ms of the mean, Wrst at most
# 0.55 ms above the worst, Best at least the best minus 0.1 ms.
#
# Rounding: the screen shows one decimal, and the figures compared are the ones on the screen,
# as a user reads them, against the wire's exact figures. The up to 0.05 ms of rounding is thus
# spent out of each bound, not added to it: a program that computes the true figures always
# passes (0.05 < 0.1), and one that is off by more than the bound minus 0.05 may fail.
pg_wire_compare() {
  local name=$1 mode=$2 frame row rows=() v c
  frame=$(pg_frame "$pg__wire_work/$name.out") || {
    echo "FAIL: $name: no frame on standard output"
    return 1
  }
  while IFS= read -r row; do
    v=$(pg_col "$row" hop)
    for c in snt rcv avg best wrst; do v+=":$(pg_col "$row" "$c")"; done
    rows+=("$v")
  done < <(pg_rows "$frame")
  ((${#rows[@]} > 0)) || {
    echo "FAIL: $name: no hop rows on the last frame"
    return 1
  }
  awk -v name="$name" -v mode="$mode" -v rows="${rows[*]}" '
    function num(s) { return s ~ /^[0-9]+(\.[0-9]+)?$/ }
    function bad(msg) { fails[++nfail] = "FAIL: " name ": hop " h ": " msg }
    $1 == "probe" {
      t = $2; k = ++req[t]
      sent[t, k] = $5; if ($5 > last) last = $5
      ans[t, k] = ($6 != "-")
      if ($6 != "-") {  # the answer: its round-trip time and its instant
        rtt[t, k] = $6; split($5, s, "."); at[t, k] = s[1] + s[2] / 1e9 + $6 / 1e3
      }
    }
    $1 == "capture" { drops = $3; overflow = $6; seen = 1 }
    END {
      if (!seen) { print "FAIL: " name ": the capture wrote no report"; exit 1 }
      if (drops > 0 || overflow > 0)
        fails[++nfail] = "FAIL: " name ": the capture is incomplete (" drops " dropped, " \
          overflow " not recorded)"
      printf "%-14s %3s %9s %9s %6s %7s %7s %6s %6s %7s %6s %6s %7s %6s\n", name, "hop",
        "Snt/wire", "Rcv/wire", "Avg", "mean", "error", "Best", "best", "error", "Wrst", "worst",
        "error", "n"
      n = split(rows, r, " ")
      for (i = 1; i <= n; i++) {
        split(r[i], f, ":")
        h = f[1]; snt = f[2]; rcv = f[3]; avg = f[4]; best = f[5]; wrst = f[6]
        w = req[h] + 0
        late = 0
        for (k = 1; k <= w; k++) if (sent[h, k] > last - 0.5) late++
        # Answers of the first Snt requests, in the order they came in.
        a = 0
        for (k = 1; k <= snt && k <= w; k++) if (ans[h, k]) order[++a] = k
        for (x = 2; x <= a; x++)
          for (y = x; y > 1 && at[h, order[y]] < at[h, order[y - 1]]; y--) {
            tmp = order[y]; order[y] = order[y - 1]; order[y - 1] = tmp
          }
        sum = 0; wb = ""; ww = ""; m = 0
        for (x = 1; x <= rcv && x <= a; x++) {
          v = rtt[h, order[x]]; sum += v; m++
          if (wb == "" || v < wb) wb = v
          if (ww == "" || v > ww) ww = v
        }
        mean = m ? sum / m : ""
        printf "%-14s %3d %4d/%-4d %4d/%-4d ", "", h, snt, w, rcv, a
        if (m) {
          printf "%6s %7.3f %+7.3f %6s %6.3f %+7.3f %6s %6.3f %+7.3f %6d\n", avg, mean,
            avg - mean, best, wb, best - wb, wrst, ww, wrst - ww, m
        } else {
          printf "%6s %7s %7s %6s %6s %7s %6s %6s %7s %6d\n", avg, "-", "", best, "-", "", wrst,
            "-", "", 0
        }
        if (snt > w) bad(sprintf("Snt %d, but only %d requests on the wire", snt, w))
        # Requests after the last frame: frames are 200 ms apart, so all of them left in the last
        # half second before the program stopped (its last request), with room for a late frame.
        else if (w - snt > late)
          bad(sprintf("Snt %d, but %d requests on the wire, %d of them in the last 0.5 s", snt,
            w, late))
        if (rcv > a)
          bad(sprintf("Rcv %d, but only %d of its probes answered on the wire", rcv, a))
        else if (a - rcv > 1)
          bad(sprintf("Rcv %d, but %d of its probes answered on the wire", rcv, a))
        if (mode != "timing") continue
        if (!m) { bad("no answers to compare"); continue }
        if (!num(avg) || !num(best) || !num(wrst)) {
          bad("figures Avg \"" avg "\" Best \"" best "\" Wrst \"" wrst "\" are not times")
          continue
        }
        e = avg - mean; if (e < 0) e = -e
        if (e > 0.15 + 1e-9)
          bad(sprintf("Avg %s, wire mean %.3f: off by %.3f ms (bound 0.15)", avg, mean, e))
        if (wrst - ww > 0.55 + 1e-9)
          bad(sprintf("Wrst %s, wire worst %.3f: %.3f ms above (bound 0.55)", wrst, ww, wrst - ww))
        if (wb - best > 0.1 + 1e-9)
          bad(sprintf("Best %s, wire best %.3f: %.3f ms below (bound 0.1)", best, wb, wb - best))
      }
      for (i = 1; i <= nfail; i++) print fails[i]
      exit nfail > 0
    }' "$pg__wire_work/$name.wire"
}
