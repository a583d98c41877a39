#!/usr/bin/env bash
# Unpacks Debian's utf8proc source package into DIR (once) and prints the folder that holds
# utf8proc.c, for a cross build that has no utf8proc of its target system. The machine's own
# apt configuration is left as it is: the source index goes to DIR as well.
#
#   packaging/utf8proc_source.sh build-windows/utf8proc
set -euo pipefail
dir=${1:?usage: utf8proc_source.sh DIR}
mkdir -p "$dir/lists/partial"
dir=$(cd "$dir" && pwd)
found=("$dir"/utf8proc-*/utf8proc.c)
if [[ ! -f ${found[0]} ]]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian $suite main" >"$dir/sources.list"
  apt=(apt-get -q -o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists")
  "${apt[@]}" update >&2
  (cd "$dir" && "${apt[@]}" source utf8proc >&2)
  found=("$dir"/utf8proc-*/utf8proc.c)
fi
dirname "${found[0]}"
