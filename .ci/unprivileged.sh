#!/usr/bin/env bash
# The release workflow as an ordinary account would run it: every test passes or skips, and none
# fails on the account's rights alone. A copy of the tree that the account owns, so that nothing
# of root's is written; CI is unset there, since without root a test may skip.
#
#   .ci/unprivileged.sh    as root; runs as nobody (65534), in a copy under /tmp removed at the end
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
  echo ".ci/unprivileged.sh: must run as root, to become another account" >&2
  exit 1
fi
copy=$(mktemp -d /tmp/pathgauge-unprivileged.XXXXXX)
trap 'rm -rf "$copy"' EXIT
# What a contributor has: the sources, not root's builds.
tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$copy"
chown -R 65534:65534 "$copy"
chmod 755 "$copy"
cd "$copy"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env -u CI HOME="$copy" cmake --workflow --preset release
