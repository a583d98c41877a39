#!/usr/bin/env bash
# Checks that every `#include "..."` below src/ points the way CONTRIBUTING.md's layers allow:
# a module includes itself and the modules below it; display takes nothing of platform but
# ipv4.h; only platform includes a system's own folder (linux/, windows/), and neither system's
# code includes the other's; only tests, benchmarks and fuzz targets include testing/ (and they
# may also use platform for their set-up).
#
# Usage: tools/check_layers.sh [source tree, default: the one this script is in]
# Prints each include that breaks the rule; exits 1 when there is one, 0 when there is none.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"
[[ -d src ]] || {
  echo "check_layers: no src/ in $root" >&2
  exit 2
}

# What each module's own code may include, the module itself first.
declare -A may=(
  [util]="util"
  [hop]="hop util"
  [platform]="platform util"
  [tracer]="tracer hop platform util"
  [display]="display tracer hop util"
  [main]="main display tracer hop platform util"
  [testing]="testing tracer hop platform util"
)

broken=0
while IFS=: read -r file line text; do
  target=${text#*\"}
  target=${target%%\"*}
  from=${file#src/}
  from=${from%%/*}
  to=${target%%/*}
  why=""
  allowed=" ${may[$from]:-} "
  [[ $file =~ _(test|bench|fuzz)\.cc$ ]] && allowed+="testing platform "
  if [[ -z ${may[$from]:-} ]]; then
    why="src/$from/ is not a module the layers know"
  elif [[ -z ${may[$to]:-} ]]; then
    why="$to/ is not a module the layers know"
  elif [[ $allowed != *" $to "* && ! ($from == display && $target == platform/ipv4.h) ]]; then
    why="$from/ may include only ${may[$from]// /, }"
  elif [[ $target =~ ^platform/(linux|windows)/ && $file != src/platform/* ]]; then
    why="only platform/ includes a system's own folder"
  elif [[ ($target == platform/linux/* && $file == src/platform/windows/*) ||
    ($target == platform/windows/* && $file == src/platform/linux/*) ]]; then
    why="one system's code includes the other's"
  fi
  if [[ -n $why ]]; then
    echo "$file:$line: includes \"$target\": $why"
    broken=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.h' --include='*.cc' | sort)

exit "$broken"
