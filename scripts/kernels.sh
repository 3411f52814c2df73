#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Prepares the kernels the VM tests boot, each in a directory of its own
# under a cache outside the tree ($SNV_KCACHE, default
# /var/cache/snvdriver/kernels): NAME/env names its release, bootable image,
# Kbuild tree and module tree (links into the packages, or the built tree).
#   scripts/kernels.sh [packaged]   6.1 and 6.12, Debian 12's packaged images
#                                   and headers (installed with apt)
#   scripts/kernels.sh debug        6.1-debug, built once from Debian's
#                                   linux-source-6.1 (lockdep, KASAN, ...),
#                                   again only when its options change; its
#                                   log stays in the cache
#   scripts/kernels.sh list         the kernels ready to boot, one a line
# A kernel prepared elsewhere is booted through SNV_KIMAGE, SNV_KDIR and
# SNV_KMODDIR instead (scripts/kernel-env.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"

# write_env NAME RELEASE IMAGE KBUILD MODULES: links and the env file.
write_env() {
  local dir=$snv_kcache/$1
  mkdir -p "$dir"
  ln -sfn "$3" "$dir/vmlinuz"
  ln -sfn "$4" "$dir/build"
  ln -sfn "$5" "$dir/modules"
  cat >"$dir/env.tmp" <<EOF
SNV_KVER=$2
SNV_KIMAGE=$dir/vmlinuz
SNV_KDIR=$dir/build
SNV_KMODDIR=$5
EOF
  mv "$dir/env.tmp" "$dir/env"
  echo "kernel $1: $2" >&2
}

# packaged NAME PATTERN PACKAGE...: the newest installed release matching
# PATTERN (a regular expression), installing the packages first if none is.
packaged() {
  local name=$1 pattern=$2 ver
  shift 2
  ver=$(snv_kernel_versions "$pattern" | tail -n 1)
  if [ -z "$ver" ] || [ ! -f "/usr/src/linux-headers-$ver/Makefile" ]; then
    snv_need "$@"
    ver=$(snv_kernel_versions "$pattern" | tail -n 1)
  fi
  [ -n "$ver" ] || { echo "no installed kernel for $name" >&2; return 1; }
  [ -f "/usr/src/linux-headers-$ver/Makefile" ] || snv_need "linux-headers-$ver"
  write_env "$name" "$ver" "/boot/vmlinuz-$ver" "/usr/src/linux-headers-$ver" "/lib/modules/$ver"
}

packaged_all() {
  packaged 6.1 '6\.1\.[0-9]+-[0-9]+-amd64' linux-image-amd64 linux-headers-amd64
  packaged 6.12 '6\.12\.[0-9]+\+deb12-amd64' linux-image-6.12-amd64 linux-headers-6.12-amd64
}

# The debug kernel: x86_64_defconfig and kvm_guest.config (a small, fast
# build) with the checkers below, the guest's drivers built in (the RAM
# disk takes its options from the command line, brd.rd_nr=...), the
# function tracer the module's interception needs and no debug information.
debug_options=(
  -e PROVE_LOCKING -e DEBUG_LIST -e DEBUG_ATOMIC_SLEEP -e DETECT_HUNG_TASK
  -e KASAN -e KASAN_GENERIC -e KASAN_INLINE -d KASAN_OUTLINE
  -d PREEMPT_NONE -d PREEMPT_VOLUNTARY -e PREEMPT
  -e FTRACE -e FUNCTION_TRACER -e DYNAMIC_FTRACE -e DYNAMIC_FTRACE_WITH_REGS
  -e KALLSYMS -e KALLSYMS_ALL
  -e MODULES -e MODULE_UNLOAD
  -e VIRTIO_PCI -e VIRTIO_BLK -e EXT4_FS -e XFS_FS -e BLK_DEV_RAM -e BLK_DEV_LOOP
  -e MD -e BLK_DEV_DM -e DM_SNAPSHOT
  -e DEBUG_INFO_NONE -d DEBUG_INFO -d DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT -d DEBUG_INFO_BTF
  --set-str LOCALVERSION -snvdebug -d LOCALVERSION_AUTO
)

debug() {
  local dir=$snv_kcache/6.1-debug tarball=/usr/src/linux-source-6.1.tar.xz src log ver want
  if [ -f "$dir/env" ] && [ "$(cat "$dir/options" 2>/dev/null)" = "${debug_options[*]}" ]; then
    echo "kernel 6.1-debug: already built ($dir)" >&2
    return 0
  fi
  rm -f "$dir/env"
  snv_need linux-source-6.1 build-essential bc flex bison libelf-dev libssl-dev cpio kmod xz-utils
  mkdir -p "$dir"
  log=$dir/build.log
  src=$dir/linux
  echo "kernel 6.1-debug: building in $dir (log: $log): about 5 minutes on 15 cores, most of an hour on 2" >&2
  {
    rm -rf "$src" "$dir/mods"
    mkdir -p "$src"
    tar -xf "$tarball" -C "$src" --strip-components=1
    make -C "$src" x86_64_defconfig
    make -C "$src" kvm_guest.config
    "$src/scripts/config" --file "$src/.config" "${debug_options[@]}"
    make -C "$src" olddefconfig
    # Every option asked for must have survived olddefconfig's dependencies.
    for want in PROVE_LOCKING DEBUG_LIST DEBUG_ATOMIC_SLEEP DETECT_HUNG_TASK KASAN_GENERIC KASAN_INLINE \
      PREEMPT FUNCTION_TRACER DYNAMIC_FTRACE_WITH_REGS KALLSYMS_ALL VIRTIO_PCI VIRTIO_BLK EXT4_FS XFS_FS \
      BLK_DEV_RAM BLK_DEV_LOOP BLK_DEV_DM DM_SNAPSHOT; do
      grep -qx "CONFIG_$want=y" "$src/.config" || { echo "CONFIG_$want is not set" && exit 1; }
    done
    make -C "$src" -j"$(nproc)" bzImage modules
    make -C "$src" INSTALL_MOD_PATH="$dir/mods" modules_install
  } >"$log" 2>&1 || {
    echo "kernel 6.1-debug: build failed, see $log" >&2
    tail -n 20 "$log" >&2
    return 1
  }
  ver=$(cat "$src/include/config/kernel.release")
  echo "${debug_options[*]}" >"$dir/options"
  write_env 6.1-debug "$ver" "$src/arch/x86/boot/bzImage" "$src" "$dir/mods/lib/modules/$ver"
}

case "${1:-packaged}" in
packaged) packaged_all ;;
debug) debug ;;
list)
  for d in "$snv_kcache"/*/; do
    if [ -f "$d/env" ]; then basename "$d"; fi
  done
  ;;
*)
  echo "usage: scripts/kernels.sh [packaged|debug|list]" >&2
  exit 2
  ;;
esac
