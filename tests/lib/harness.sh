# shellcheck shell=bash
# Sourced first by every shell test: what they all begin and end with, so that a test holds only
# its scenario. Brings in the other libraries (netns.sh, screen.sh, wire.sh, sample_screen.sh).
#
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib/harness.sh"
#   pg_test_begin --program --root "ip nft ping" --work path --net -- "$@"
#   ... checks, each failure through pg_fail ...
#   pg_test_end
#
# The test's name, in its messages and summary, is its file name without ".sh".

pg__lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib/netns.sh
source "$pg__lib/netns.sh"
# shellcheck source=tests/lib/screen.sh
source "$pg__lib/screen.sh"
# shellcheck source=tests/lib/wire.sh
source "$pg__lib/wire.sh"
# shellcheck source=tests/lib/sample_screen.sh
source "$pg__lib/sample_screen.sh"

pg_test_name=$(basename "$0" .sh)
pg_failed=0  # failed checks so far

# pg_test_begin [OPTION...] -- ARG...: the set-up every test repeats, in this order. ARG are the
# test's own arguments. Options:
#   --program       ARG 1 is the program under test, an executable: sets bin
#   --file          ARG 1 is a file the test runs by other means (under wine, say): sets bin
#   --root TOOLS    needs root and each of the blank-separated TOOLS (see pg_require)
#   --tools TOOLS   needs each of TOOLS, not root
#   --helper NAME   needs the test tool NAME beside the program, or in PG_TOOLS_DIR: sets tools
#   --work NAME     a folder /tmp/pg-NAME.XXXXXX, removed at exit: sets work
#   --net           the four-namespace network of netns.sh
#   --flooder       and its flooding namespace (implies --net)
# At exit, whatever happens: the commands given to pg_at_exit, the last first, among them the
# end of the program a test started as $child; then the namespaces go.
pg_test_begin() {
  local arg_kind="" root=0 needed=() beside=() work_name="" net=0 flooder_arg=() t
  while (($#)); do
    case $1 in
      --program | --file) arg_kind=${1#--} ;;
      --root) root=1 && read -ra t <<<"$2" && needed+=("${t[@]}") && shift ;;
      --tools) read -ra t <<<"$2" && needed+=("${t[@]}") && shift ;;
      --helper) beside+=("$2") && shift ;;
      --work) work_name=$2 && shift ;;
      --net) net=1 ;;
      --flooder) net=1 flooder_arg=(--flooder) ;;
      --) shift && break ;;
      *)
        echo "FAIL: pg_test_begin: unknown option $1"
        exit 1
        ;;
    esac
    shift
  done
  pg__trap_exit
  # shellcheck disable=SC2016 # expanded at exit, when $child names the running program
  pg_at_exit '[[ -n ${child:-} ]] && kill -KILL "$child"'

  if [[ -n $arg_kind ]]; then
    bin=${1:-}
    [[ -n $bin ]] || {
      echo "usage: $pg_test_name.sh <path to the program under test>"
      exit 1
    }
  fi
  if ((root)); then
    pg_require "${needed[@]}"
  else
    for t in "${needed[@]}"; do
      command -v "$t" >/dev/null || pg_skip "$t is not installed"
    done
  fi
  if [[ $arg_kind == program && ! -x $bin ]]; then
    echo "FAIL: $bin is not an executable"
    exit 1
  elif [[ $arg_kind == file && ! -f $bin ]]; then
    echo "FAIL: $bin does not exist"
    exit 1
  fi
  if ((${#beside[@]})); then
    tools=${PG_TOOLS_DIR:-$(dirname "$bin")}
    for t in "${beside[@]}"; do
      [[ -x $tools/$t ]] || pg_skip "no $t in $tools (build the $t target)"
    done
  fi
  if [[ -n $work_name ]]; then
    work=$(mktemp -d "/tmp/pg-$work_name.XXXXXX") || exit 1
    pg_at_exit "rm -rf '$work'"
  fi
  ((!net)) || pg_test_net "${flooder_arg[@]}"
}

# pg_test_net [--flooder]: the four-namespace network of netns.sh (and its flooding namespace),
# for a test whose own set-up comes before it; the test fails when it cannot be built.
pg_test_net() {
  if ! pg_net_up || { [[ ${1:-} == --flooder ]] && ! pg_net_add_flooder; }; then
    echo "FAIL: could not build the namespace network"
    exit 1
  fi
}

# pg_fail MESSAGE: a failed check; the test goes on and fails at pg_test_end.
pg_fail() {
  echo "FAIL: $*"
  pg_failed_above
}

# pg_failed_above: a failed check that a helper has already reported (wire.sh's, say).
pg_failed_above() {
  ((++pg_failed))
  return 0
}

# pg_test_end: the summary line, "NAME: ok" (and pg_test_note, when set, in brackets) or
# "NAME: FAILED", and the exit: 0 passed, 1 failed.
pg_test_note=
pg_test_end() {
  if ((pg_failed)); then
    echo "$pg_test_name: FAILED ($pg_failed failed)"
    exit 1
  fi
  echo "$pg_test_name: ok${pg_test_note:+ ($pg_test_note)}"
  exit 0
}

# pg_pane NS COLS ROWS COMMAND...: a terminal for the test: a tmux server of its own whose one
# pane, COLS x ROWS, runs COMMAND in namespace NS (empty: the machine's own). A pane made before
# goes first; the server goes at exit. Fails the test when tmux does not start.
pg__pane_ns=
pg__pane_sock=
pg_pane() {
  if [[ -z $pg__pane_sock ]]; then
    pg__pane_sock=pg-$pg_test_name-$$-$RANDOM
    pg_at_exit 'pg_tmux kill-server'
  else
    pg_tmux kill-server 2>/dev/null
  fi
  pg__pane_ns=$1
  pg_tmux -f /dev/null new-session -d -x "$2" -y "$3" "${@:4}" || {
    echo "FAIL: cannot start tmux"
    exit 1
  }
}

# pg_tmux ARG...: a command to the pane's tmux server (send-keys, capture-pane, ...).
pg_tmux() {
  if [[ -n $pg__pane_ns ]]; then
    ip netns exec "$pg__pane_ns" tmux -L "$pg__pane_sock" "$@"
  else
    tmux -L "$pg__pane_sock" "$@"
  fi
}

# pg_pane_text: what the pane shows, one line per row, trailing blanks kept (so columns can be
# checked up to the line's end).
pg_pane_text() { pg_tmux capture-pane -p -N; }

# pg_rights_work NAME START...: the work folder of a test of the ways of starting the program:
# /tmp/pg-NAME.XXXXXX, or /var/tmp's, whichever filesystem honours set-user-ID and file
# capabilities (the test skips where neither does), removed at exit: sets work. In it, for each
# START, START/bin/pathgauge, a copy of $bin that an ordinary user can run: with cap_net_raw+ep
# for "filecap", set-user-ID root for "setuid", as it is for any other ("root", "dgram").
pg_rights_work() {
  local name=$1 dir start
  shift
  work=
  for dir in /tmp /var/tmp; do
    findmnt -no OPTIONS -T "$dir" | tr , '\n' | grep -qx nosuid && continue
    work=$(mktemp -d "$dir/pg-$name.XXXXXX") || exit 1
    break
  done
  [[ -n $work ]] || pg_skip "/tmp and /var/tmp are mounted nosuid: no set-user-ID binary can run"
  pg_at_exit "rm -rf '$work'"
  chmod 755 "$work"
  for start in "$@"; do
    mkdir "$work/$start" && pg_copy_for_user "$bin" "$work/$start" || exit 1
    case $start in
      filecap)
        setcap cap_net_raw+ep "$work/$start/bin/pathgauge" 2>"$work/setcap.err" ||
          pg_skip "setcap failed, the filesystem holds no file capabilities: $(cat "$work/setcap.err")"
        ;;
      setuid)
        chown root:root "$work/$start/bin/pathgauge" && chmod 4755 "$work/$start/bin/pathgauge" ||
          exit 1
        ;;
    esac
  done
}
