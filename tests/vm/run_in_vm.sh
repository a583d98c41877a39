#!/usr/bin/env bash
# Boots a Debian kernel under qemu and runs one command inside it as root, on this machine's own
# files: prints what the command printed and exits with its status. The confinement tests run
# this way on the kernels users have (Debian 12's 6.1 has Landlock ABI 2 and is far from the
# kernel this machine runs), and the tests stay the same scripts and binaries as on the machine.
#
#   tests/vm/run_in_vm.sh [--cache DIR] [--timeout SECONDS] KERNEL COMMAND [ARG...]
#   tests/vm/run_in_vm.sh debian12 uname -r
#
# KERNEL names a line of the table below. Exit: the command's own status; 1 when the VM ran but
# gave none (a kernel panic, the time-out; the kernel's log follows); and when the VM cannot be
# had here at all (no qemu, no busybox-static, no kmod, no kernel package from apt), 77 with the
# reason, or 1 under CI=true (tests/lib/netns.sh's pg_skip).
#
# The kernel: apt reads the package lists of the kernel's release into the cache folder (--cache,
# default PG_VM_CACHE or ~/.cache/pathgauge-vm), from this machine's own sources with its
# release's name swapped for that one, and downloads the image package from them (`apt-get
# download`: nothing is installed, and this machine's lists are neither needed nor changed). The
# cache keeps the image and its modules with their modules.dep (made by this machine's depmod);
# a later run reuses them and asks apt nothing. Delete the kernel's folder there to take a newer
# update.
#
# The VM: qemu with KVM where /dev/kvm opens and boots the kernel, plain emulation otherwise (a
# few seconds' boot either way); 2 processors, 2 GiB, no network card (-nic none: nothing inside
# reaches the machine's network; the tests' namespaces live inside the VM's kernel). It reads
# every file of this machine's, as root does: it runs nothing but the project's own tests. The
# kernel starts a small initramfs of busybox-static and the
# kernel's own modules for virtio, 9p and overlayfs (Debian builds them as modules). Its /init
# mounts this machine's / read-only over 9p and lays a tmpfs over it with overlayfs, so that
# every tool here (bash, ip, nft, tmux, ctest) and the build itself are there at their own paths,
# and what the tests write stays in the VM's memory. Over that go a fresh /dev, /proc, /sys,
# /run and /tmp (not nosuid: the tests make set-user-ID copies there), and the kernel's modules
# at /lib/modules/VERSION (a second read-only share), so that the kernel loads veth, nf_tables
# and the like on demand through this machine's modprobe. switch_root, not chroot, makes that
# the root: a chrooted process may not make a user namespace. busybox stays PID 1, reaping
# orphans; it runs the command under bash in the folder it was started from, with CI and every
# PG_* variable passed on, standard input /dev/null, then powers the VM off.
#
# The command's output and status come back through a third 9p share, a folder of this run's
# (the output is shown as it is written); the kernel's console goes to a file of its own, shown
# when the VM gives no status, so that no kernel message lands in the command's output.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib/netns.sh
source "$here/../lib/netns.sh"  # pg_skip alone

# The kernels: NAME, the Debian release, the package there whose one dependency is the kernel's
# image, and the prefix the image's version must have (so that a run never tests another kernel
# by mistake). A new kernel is one more line.
kernel_table='
debian12  bookworm  linux-image-amd64  6.1.
debian13  trixie    linux-image-amd64  6.12.
'

cache=${PG_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pathgauge-vm}
limit=900
while (($#)); do
  case $1 in
    --cache) cache=$2 && shift 2 ;;
    --timeout) limit=$2 && shift 2 ;;
    *) break ;;
  esac
done
name=${1:-}
(($# >= 2)) || {
  echo "usage: run_in_vm.sh [--cache DIR] [--timeout SECONDS] KERNEL COMMAND [ARG...]" >&2
  exit 1
}
shift
read -r _ suite package want_version < <(awk -v n="$name" '$1 == n' <<<"$kernel_table")
[[ -n ${package:-} ]] || {
  echo "run_in_vm.sh: no kernel named '$name'; the table has:" \
    "$(awk 'NF { printf "%s ", $1 }' <<<"$kernel_table")" >&2
  exit 1
}

say() { echo "run_in_vm: $*" >&2; }

# Tools of kmod live in /sbin, which an ordinary user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
for t in qemu-system-x86_64 apt-get dpkg-deb depmod modprobe readelf; do
  command -v "$t" >/dev/null || pg_skip "$t is not installed (see .ci/run's packages)"
done
busybox=$(command -v busybox) || pg_skip "busybox is not installed (package busybox-static)"
# The initramfs has no C library: a busybox that needs one cannot start there.
! readelf -lW "$busybox" | grep -q INTERP ||
  pg_skip "$busybox is not static: install busybox-static"

# set_up: the kernel's folder in the cache, made once: vmlinuz, base/lib/modules/VERSION (with
# modules.dep) and version. Sets kdir and version.
set_up() {
  mkdir -p "$cache" && cache=$(cd "$cache" && pwd) || exit 1  # apt takes its paths absolute
  kdir=$cache/$name
  local lock
  exec {lock}>"$cache/$name.lock" && flock "$lock" || exit 1
  if [[ -s $kdir/version ]]; then
    version=$(cat "$kdir/version")
    exec {lock}>&-
    return
  fi
  rm -rf "$kdir" "$kdir.new"
  local new=$kdir.new
  mkdir -p "$new/deb" || exit 1
  say "setting up $name from $package of $suite"
  apt_lists ||
    pg_skip "apt cannot read the lists of $suite: $(tail -n 3 "$cache/apt-$suite/update.log")"
  download "$package" "$new/deb" || pg_skip "apt cannot download $package"
  local depends image
  depends=$(dpkg-deb -f "$new"/deb/*.deb Depends)
  # "linux-image-6.1.0-61-amd64 (= 6.1.197-1)": the image, at the exact version.
  image=$(sed -nE 's/^(linux-image-[^ ,]+) \(= ([^)]+)\)$/\1=\2/p; t
    s/^(linux-image-[^ ,(]+)$/\1/p' <<<"$depends")
  [[ -n $image ]] || {
    echo "FAIL: $package depends on '$depends', not on one kernel image" >&2
    exit 1
  }
  rm -f "$new"/deb/*.deb
  download "$image" "$new/deb" || pg_skip "apt cannot download $image"
  dpkg-deb -x "$new"/deb/*.deb "$new/tree" || exit 1
  rm -rf "$new/deb"

  local modules
  modules=$(find "$new/tree/lib/modules" "$new/tree/usr/lib/modules" -mindepth 1 -maxdepth 1 \
    -type d 2>/dev/null | head -n 1)
  version=${modules##*/}
  [[ -n $version && -f $new/tree/boot/vmlinuz-$version ]] || {
    echo "FAIL: $image holds no boot/vmlinuz and modules of one version" >&2
    exit 1
  }
  [[ $version == "$want_version"* ]] || {
    echo "FAIL: $package of $suite gave kernel $version, want $want_version*" >&2
    exit 1
  }
  mkdir -p "$new/base/lib/modules" || exit 1
  mv "$new/tree/boot/vmlinuz-$version" "$new/vmlinuz" && mv "$modules" "$new/base/lib/modules/" &&
    rm -rf "$new/tree" || exit 1
  depmod -b "$new/base" "$version" || exit 1
  echo "$version" >"$new/version" && mv "$new" "$kdir" || exit 1
  exec {lock}>&-
}

# apt_lists: the package lists of the kernel's release, read anew into the cache, and in apt the
# options that make it use them and nothing of this machine's own lists: this machine's sources
# (those that name its own release), that release's name swapped for the kernel's.
apt_lists() {
  local own adir=$cache/apt-$suite f
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  rm -rf "$adir" && mkdir -p "$adir"/{sources.list.d,lists/partial,archives/partial} || return 1
  [[ -n $own ]] || {
    echo "no VERSION_CODENAME in /etc/os-release: which sources to take?" >"$adir/update.log"
    return 1
  }
  : >"$adir/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.{list,sources}; do
    if [[ -f $f ]] && grep -qw "$own" "$f"; then
      sed -E "s/\b$own\b/$suite/g" "$f" >"$adir/sources.list.d/${f##*/}" || return 1
    fi
  done
  [[ -n $(ls "$adir/sources.list.d") ]] || {
    echo "no apt source here names $own" >"$adir/update.log"
    return 1
  }
  apt=(-o "Dir::Etc::SourceList=$adir/sources.list" -o "Dir::Etc::SourceParts=$adir/sources.list.d"
    -o "Dir::State::Lists=$adir/lists" -o "Dir::Cache=$adir"
    -o "Dir::Cache::Archives=$adir/archives"
    -o "APT::Sandbox::User=$(id -un)")
  apt-get "${apt[@]}" update -q >"$adir/update.log" 2>&1
}

# download PACKAGE DIR: `apt-get download` into DIR, from the lists apt_lists read.
download() {
  (cd "$2" && apt-get "${apt[@]}" download -q "$1" >apt.log 2>&1) || {
    cat "$2/apt.log" >&2
    return 1
  }
}

# The modules the initramfs loads, each with those it needs first (modprobe --show-depends).
initrd_modules=(virtio_pci 9pnet_virtio 9p overlay)

# make_initrd DIR: DIR/initrd.cpio, an uncompressed newc archive of busybox, the kernel's modules
# that /init loads, /init and stage2 (PID 1's script once the root is switched). It takes a
# moment, so each run makes its own and a change of this script never meets an old one.
make_initrd() {
  local dir=$1 tree=$1/initrd m path paths
  mkdir -p "$tree"/{bin,dev,proc,sys,lower,upper,root,modules} || return 1
  cp "$busybox" "$tree/bin/busybox" || return 1
  : >"$tree/modules/order"
  mapfile -t paths < <(for m in "${initrd_modules[@]}"; do
    modprobe -d "$kdir/base" -S "$version" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
  done)
  for path in "${paths[@]}"; do
    m=$(basename "$path")
    m=${m%.xz}
    m=${m%.zst}
    [[ -e $tree/modules/$m ]] && continue
    # busybox's insmod takes plain modules only.
    case $path in
      *.xz)
        command -v xz >/dev/null || pg_skip "$name's modules need xz (package xz-utils)"
        xz -dc "$path" >"$tree/modules/$m"
        ;;
      *.zst)
        command -v zstd >/dev/null || pg_skip "$name's modules need zstd (package zstd)"
        zstd -qdc "$path" >"$tree/modules/$m"
        ;;
      *) cp "$path" "$tree/modules/$m" ;;
    esac || return 1
    echo "$m" >>"$tree/modules/order"
  done
  [[ $(wc -l <"$tree/modules/order") -ge ${#initrd_modules[@]} ]] || {
    echo "FAIL: modprobe found no modules for the initramfs in $kdir/base" >&2
    return 1
  }

  # Options of every 9p mount: the larger message size reads the binaries in fewer round trips.
  local p9=trans=virtio,version=9p2000.L,msize=262144
  cat >"$tree/init" <<EOF
#!/bin/busybox sh
# The initramfs's PID 1: this machine's root, read-only under a tmpfs, then switch_root.
/bin/busybox --install -s /bin
fail() { echo "pg-vm init: \$*"; poweroff -f; }
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev ||
  fail "no /proc, /sys or /dev"
while read -r m; do insmod "/modules/\$m" || fail "insmod \$m"; done </modules/order
mount -t 9p -o $p9,ro,cache=loose pg-root /lower || fail "cannot mount the host's root"
mount -t tmpfs -o mode=755 upper /upper && mkdir /upper/data /upper/work &&
  mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work root /root ||
  fail "cannot lay the overlay"
r=/root
mount -t tmpfs -o mode=755,nodev run \$r/run && mkdir -p \$r/run/pg-vm/io &&
  mount -t 9p -o $p9 pg-io \$r/run/pg-vm/io && : >\$r/run/pg-vm/io/booted ||
  fail "cannot mount the run's folder"
m=\$r/lib/modules/$version
mkdir -p \$m && mount -t 9p -o $p9,ro,cache=loose pg-modules \$m || fail "cannot mount the modules"
mount -t tmpfs -o mode=1777 tmp \$r/tmp || fail "cannot mount /tmp"
mount --move /dev \$r/dev && mount --move /proc \$r/proc && mount --move /sys \$r/sys ||
  fail "cannot move /dev, /proc and /sys"
# What udev would add: bash's process substitution needs /dev/fd.
ln -s /proc/self/fd \$r/dev/fd && ln -s fd/0 \$r/dev/stdin && ln -s fd/1 \$r/dev/stdout &&
  ln -s fd/2 \$r/dev/stderr || fail "cannot link /dev/fd"
mkdir -p \$r/dev/pts \$r/dev/shm && mount -t devpts -o mode=620,ptmxmode=666 devpts \$r/dev/pts &&
  mount -t tmpfs -o mode=1777,nosuid,nodev shm \$r/dev/shm || fail "cannot mount /dev/pts"
cp /bin/busybox /stage2 \$r/run/pg-vm/ || fail "cannot copy busybox"
exec switch_root \$r /run/pg-vm/busybox sh /run/pg-vm/stage2
EOF
  cat >"$tree/stage2" <<'EOF'
# PID 1 in the VM's root: runs the command the run's folder holds, notes its status, powers off.
bb=/run/pg-vm/busybox io=/run/pg-vm/io
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
$bb mount -t securityfs securityfs /sys/kernel/security
$bb hostname pg-vm
$bb ip link set lo up
cd /
/bin/bash $io/command </dev/null >$io/output 2>&1
echo $? >$io/status
$bb sync
$bb poweroff -f
EOF
  chmod 755 "$tree/init" || return 1
  (cd "$tree" && find . -mindepth 1 | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) \
    >"$dir/initrd.cpio" || return 1
  rm -rf "$tree"
}

set_up

work=$(mktemp -d /tmp/pg-vm.XXXXXX) || exit 1
qemu=
# TERM, not KILL: timeout passes it on to qemu.
trap '[[ -n $qemu ]] && kill -TERM "$qemu" 2>/dev/null && wait "$qemu"; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$work/io" && make_initrd "$work" || exit 1
{
  printf 'cd %q || exit 1\n' "$PWD"
  for v in CI $(compgen -e PG_); do
    [[ -v $v ]] && printf 'export %s=%q\n' "$v" "${!v}"
  done
  printf '%q ' "$@"
  echo
} >"$work/io/command"

# boot ACCEL: the VM in the background under that accelerator (kvm or tcg); sets qemu.
boot() {
  local modules=$kdir/base/lib/modules/$version
  rm -f "$work"/io/{booted,output,status} "$work/console.log"
  timeout -k 5 "$limit" qemu-system-x86_64 -nodefaults -no-user-config -machine pc -accel "$1" \
    -cpu max -smp 2 -m 2048 -display none -nic none -no-reboot \
    -kernel "$kdir/vmlinuz" -initrd "$work/initrd.cpio" -append "console=ttyS0 panic=-1 quiet" \
    -serial "file:$work/console.log" \
    -virtfs local,path=/,mount_tag=pg-root,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$modules,mount_tag=pg-modules,security_model=none,readonly=on" \
    -virtfs "local,path=$work/io,mount_tag=pg-io,security_model=none" \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu=$!
}

# KVM where /dev/kvm opens and boots this kernel: /init marks the run's folder within a second
# or two. A KVM that runs only guests made for it (as a nested one of PVM's does, whose module
# is kvm_pvm) hangs the kernel silently at its start, so it gets 10 s and then emulation takes
# over; where kvm_pvm is the only KVM, emulation comes at once.
accel=tcg
if : 2>/dev/null <>/dev/kvm; then
  accel=kvm
  [[ -d /sys/module/kvm_pvm && ! -d /sys/module/kvm_intel && ! -d /sys/module/kvm_amd ]] &&
    accel="tcg (this machine's KVM is PVM's)"
fi
start=$SECONDS
if [[ $accel == kvm ]]; then
  boot kvm
  for ((i = 0; i < 100; i++)); do
    [[ -e $work/io/booted ]] && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -e $work/io/booted ]]; then
    kill -TERM "$qemu" 2>/dev/null
    wait "$qemu"
    accel="tcg (KVM did not boot the kernel in 10 s)"
  fi
fi
[[ $accel == kvm ]] || boot tcg
tail -n +1 -F --pid="$qemu" "$work/io/output" 2>/dev/null
wait "$qemu"
qemu_status=$?
qemu=
say "$name: kernel $version under ${accel}: the VM ran for $((SECONDS - start)) s"

if [[ ! -s $work/io/status ]]; then
  echo "FAIL: the VM gave no status (qemu's exit status $qemu_status; 124 is the time-out," \
    "$limit s)"
  echo "--- qemu:"
  tail -n 20 "$work/qemu.log"
  echo "--- the kernel's console:"
  tail -n 40 "$work/console.log"
  exit 1
fi
# A kernel warning is worth seeing even when the command passed.
grep -E 'BUG:|WARNING:|Oops|Call Trace' "$work/console.log" >&2
exit "$(cat "$work/io/status")"
