#!/usr/bin/env bash
# The bash completion, in a bash that loads bash-completion and then the file: it registers for
# pathgauge and offers the options before the target, nothing for a number or after the target,
# and the host names of a known_hosts file and a hosts file without their IPv6 addresses.
#
# Usage: bash pathgauge_test.sh [completion file]. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
file=${1:-$here/pathgauge}
# shellcheck source=tests/lib/harness.sh
source "$here/../tests/lib/harness.sh"
pg_test_begin --work completion -- "$@"

helpers=/usr/share/bash-completion/bash_completion
[[ -f $helpers ]] || pg_skip "bash-completion is not installed ($helpers is missing)"
mkdir -p "$work/home/.ssh"
# Names under .test cannot be in any real file of the machine, which the helpers also read.
cat >"$work/home/.ssh/known_hosts" <<'EOF'
alpha.pathgauge.test,198.18.7.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPathGaugeTestKeyOnly
2001:db8::7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPathGaugeTestKeyOnly
EOF
cat >"$work/hosts" <<'EOF'
198.18.3.2 target.pathgauge.test
2001:db8::3 target6.pathgauge.test
EOF

# Each case: the line typed so far (the cursor at its end), then what the completion offers,
# sorted and joined by blanks.
cases=(
  "pathgauge -|-h -i -m -t"
  "pathgauge -m|-m"
  "pathgauge --|"
  "pathgauge -m |"
  "pathgauge -m=|"
  "pathgauge -i 100 -t |"
  "pathgauge alp|alpha.pathgauge.test"
  "pathgauge targ|target.pathgauge.test target6.pathgauge.test"
  "pathgauge -m 5 -i=200 --t 900 targ|target.pathgauge.test target6.pathgauge.test"
  "pathgauge 198.18.7|198.18.7.7"
  "pathgauge 200|"
  "pathgauge -- alp|alpha.pathgauge.test"
  "pathgauge target.pathgauge.test |"
  "pathgauge target.pathgauge.test -|"
  "pathgauge -h |"
)

# In the bash under test: COMP_WORDS split as bash splits a line, at blanks and at the word
# break characters = and :, each of which is a word of its own.
driver=$(
  cat <<'EOF'
source "$PG_HELPERS" || exit 3
source "$PG_FILE" || exit 3
complete -p pathgauge
while IFS='|' read -r line _; do
  COMP_LINE=$line COMP_POINT=${#line}
  words=$(sed -E 's/([=:])/ \1 /g' <<<"$line")
  read -ra COMP_WORDS <<<"$words"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pathgauge pathgauge "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
  echo
done
EOF
)
out=$(printf '%s\n' "${cases[@]}" | env -i PATH="$PATH" HOME="$work/home" HOSTFILE="$work/hosts" \
  PG_HELPERS="$helpers" PG_FILE="$file" bash --norc --noprofile -c "$driver" 2>"$work/err")
status=$?

mapfile -t got <<<"$out"
[[ $status -eq 0 && ${got[0]:-} == "complete -F _pathgauge pathgauge" ]] || {
  echo "FAIL: complete -p pathgauge: '${got[0]:-}', status $status: $(head -c 500 "$work/err")"
  exit 1
}
for ((i = 0; i < ${#cases[@]}; i++)); do
  line=${cases[i]%%|*} want=${cases[i]#*|}
  [[ ${got[i + 1]-} == "$want" ]] || pg_fail "'$line<Tab>' offers '${got[i + 1]-}', want '$want'"
done
[[ -s $work/err ]] && pg_fail "the completion wrote on standard error: $(head -c 500 "$work/err")"

# The same in an interactive bash in a real terminal, where bash itself splits the line and a Tab
# completes: the loader finds the file below XDG_DATA_DIRS as it finds an installed one.
command -v tmux >/dev/null || pg_skip "tmux is not installed"
mkdir -p "$work/share/bash-completion/completions"
cp "$file" "$work/share/bash-completion/completions/pathgauge"
printf 'source %q\nPS1="$ "\n' "$helpers" >"$work/rc"
pg_pane "" 131 20 env -i PATH="$PATH" HOME="$work/home" HOSTFILE="$work/hosts" TERM=screen \
  XDG_DATA_DIRS="$work/share" bash --rcfile "$work/rc" -i
for ((i = 0; i < 50; i++)); do  # the prompt, once bash-completion has loaded
  pg_tmux capture-pane -p | grep -q '^\$' && break
  sleep 0.1
done
# typed TEXT WANT: types TEXT and a Tab into the prompt, then waits up to 5 s for the line to
# read "$ WANT"; then clears the line.
typed() {
  local i line
  pg_tmux send-keys -l "$1"
  pg_tmux send-keys Tab
  for ((i = 0; i < 50; i++)); do
    line=$(pg_pane_text | grep '^\$ ' | tail -n 1 | sed 's/  *$/ /')
    [[ $line == "\$ $2" ]] && break
    sleep 0.1
  done
  pg_tmux send-keys C-u
  [[ $line == "\$ $2" ]] || pg_fail "in tmux, '$1<Tab>' gives '$line', want '\$ $2'"
}
typed "pathgauge -m=5 -i 100 alp" "pathgauge -m=5 -i 100 alpha.pathgauge.test "
typed "pathgauge 198.18.7" "pathgauge 198.18.7.7 "
# Two Tabs after an ambiguous start list the choices below the prompt.
pg_tmux send-keys -l "pathgauge -m 3 -"
pg_tmux send-keys Tab Tab
for ((i = 0; i < 50; i++)); do
  pg_tmux capture-pane -p | grep -qE '^-h +-i +-m +-t *$' && break
  sleep 0.1
done
((i < 50)) || {
  pg_fail "in tmux, 'pathgauge -m 3 -<Tab><Tab>' lists no '-h -i -m -t':"
  pg_tmux capture-pane -p
}

pg_test_note="${#cases[@]} lines, and 3 in a terminal"
pg_test_end
