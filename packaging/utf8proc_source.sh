#!/usr/bin/env bash
# Unpacks Debian's utf8proc source package into DIR (once) and prints the folder that holds
# utf8proc.c, for a cross build that has no utf8proc of its target system. It asks the archives
# the machine's apt already uses, for their sources; the machine's own apt configuration is left as
# it is: the source index goes to DIR as well.
#
#   packaging/utf8proc_source.sh build-windows/utf8proc
set -euo pipefail
dir=${1:?usage: utf8proc_source.sh DIR}
mkdir -p "$dir/lists/partial"
dir=$(cd "$dir" && pwd)
found=("$dir"/utf8proc-*/utf8proc.c)
if [[ ! -f ${found[0]} ]]; then
  # The machine's own Debian archives, as source archives: its deb822 files with their Types
  # changed, and its one-line entries as deb-src lines.
  mkdir -p "$dir/sources.list.d"
  : >"$dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$dir/sources.list"
  done
  apt=(apt-get -q -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=$dir/sources.list.d" -o "Dir::State::Lists=$dir/lists")
  # An archive that offers no sources only warns here; the source download below must succeed.
  "${apt[@]}" update >&2 || echo "utf8proc_source.sh: some source indexes could not be fetched" >&2
  (cd "$dir" && "${apt[@]}" source utf8proc >&2)
  found=("$dir"/utf8proc-*/utf8proc.c)
fi
dirname "${found[0]}"
