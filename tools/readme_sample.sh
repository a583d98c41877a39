#!/usr/bin/env bash
# Writes the README's sample screen anew from a real run: PathGauge traces the target of the
# namespace network (client, two routers, target; see tests/lib/netns.sh) and the last
# whole frame, colours removed, replaces the block between the README's sample markers.
# tests/integration/sample_screen_test.sh fails once the program draws a screen of another shape.
#
# Usage, as root: tools/readme_sample.sh <path to pathgauge> [README file]
set -uo pipefail

bin=${1:?usage: readme_sample.sh <path to pathgauge> [README file]}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readme=${2:-$here/../README.md}
[[ -x $bin ]] || {
  echo "readme_sample: $bin is not an executable" >&2
  exit 1
}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

# shellcheck source=tests/lib/netns.sh
source "$here/../tests/lib/netns.sh"
# shellcheck source=tests/lib/screen.sh
source "$here/../tests/lib/screen.sh"
# shellcheck source=tests/lib/sample_screen.sh
source "$here/../tests/lib/sample_screen.sh"

pg_require ip nft ping sysctl perl
work=$(mktemp -d /tmp/pg-sample.XXXXXX) || exit 1
pg_at_exit "rm -rf '$work'"
pg_net_up || {
  echo "readme_sample: could not build the namespace network" >&2
  exit 1
}
block=$(pg_sample_capture "$bin" "$work/run.out") || exit 1
pg_sample_replace "$readme" "$block" || exit 1
printf '%s\n' "$block"
