# SPDX-License-Identifier: GPL-2.0
# Sourced by the scripts that build for or boot a kernel: finds the kernel
# to use and its module tree, the guests' QEMU settings, and the build
# tools a kernel needs (installed through snv_need, scripts/deps.sh).
# Messages go to stderr: the scripts' stdout carries results.

# shellcheck source=deps.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

# Versions of the installed Debian amd64 kernel images matching the regular
# expression $1 (default: 6.1's form, 6.1.0-N-amd64), oldest first.
snv_kernel_versions() {
  local f pattern=${1:-'[0-9][0-9.]*-[0-9]+-amd64'}
  for f in /boot/vmlinuz-*; do
    [ -e "$f" ] || continue
    f=${f#/boot/vmlinuz-}
    if [[ $f =~ ^$pattern$ ]]; then echo "$f"; fi
  done | sort -V
}

# Where scripts/kernels.sh keeps the kernels it prepared, one directory each.
snv_kcache=${SNV_KCACHE:-/var/cache/snvdriver/kernels}

# snv_find_kernel: sets SNV_KVER, SNV_KIMAGE (the bootable image), SNV_KDIR
# (its Kbuild tree) and SNV_KMODDIR (its module tree, lib/modules/SNV_KVER)
# for the kernel SNV_KERNEL names: a kernel prepared by scripts/kernels.sh
# (6.1, 6.12, 6.1-debug; the packaged ones are prepared on first use), or
# "custom", the one the variables SNV_KDIR and SNV_KIMAGE (and SNV_KMODDIR
# where its modules are not under /lib/modules) name. Without SNV_KERNEL:
# custom when those variables are set, else 6.1.
snv_find_kernel() {
  local name=${SNV_KERNEL:-}
  if [ -z "$name" ]; then
    if [ -n "${SNV_KDIR:-}" ] && [ -n "${SNV_KIMAGE:-}" ]; then name=custom; else name=6.1; fi
  fi
  if [ "$name" = custom ]; then
    if [ -z "${SNV_KDIR:-}" ] || [ -z "${SNV_KIMAGE:-}" ]; then
      echo "kernel custom: set SNV_KDIR (Kbuild tree) and SNV_KIMAGE (bootable image)" >&2
      return 1
    fi
    SNV_KVER=$(cat "$SNV_KDIR/include/config/kernel.release" 2>/dev/null || true)
    SNV_KMODDIR=${SNV_KMODDIR:-/lib/modules/$SNV_KVER}
  else
    if [ ! -f "$snv_kcache/$name/env" ]; then
      case "$name" in
      6.1 | 6.12) bash "$(dirname "${BASH_SOURCE[0]}")/kernels.sh" packaged ;;
      *)
        echo "kernel $name is not prepared: run scripts/kernels.sh debug (or set SNV_KDIR, SNV_KIMAGE)" >&2
        return 1
        ;;
      esac
    fi
    # shellcheck disable=SC1090
    source "$snv_kcache/$name/env"
  fi
  SNV_KNAME=$name
  local f
  for f in "$SNV_KIMAGE" "$SNV_KDIR/Makefile" "$SNV_KMODDIR/modules.dep"; do
    if [ -z "$SNV_KVER" ] || [ ! -f "$f" ]; then
      echo "kernel $name: ${SNV_KVER:-no release} is incomplete: no $f" >&2
      return 1
    fi
  done
}

# snv_guest_modules DEST MODULE...: copies each module and every module it
# needs, in load order, from the kernel's module tree into DEST (without
# debug information, uncompressed) and appends their names to DEST/order,
# one a line, each once; what the kernel has built in is left out. The
# guest loads DEST/order's modules in turn (snv_guest_load in vm/guest-lib.sh).
snv_guest_modules() {
  local dest=$1 base m what ko name
  shift
  base=${SNV_KMODDIR%/lib/modules/*}
  [ "$base" != "$SNV_KMODDIR" ] || base=/
  snv_need kmod xz-utils zstd >/dev/null
  mkdir -p "$dest"
  touch "$dest/order"
  for m in "$@"; do
    # One module a call: "insmod PATH" for a module, "builtin NAME" for one
    # the kernel has built in.
    modprobe -S "$SNV_KVER" -d "$base" --show-depends "$m" | while read -r what ko _; do
      [ "$what" = insmod ] || continue
      name=$(basename "$ko")
      name=${name%%.ko*}
      ! grep -qx "$name" "$dest/order" || continue
      # It needs SSE 4.2, which QEMU's default CPU lacks; a guest that wants
      # crc32c asks for crc32c_generic by name.
      [ "$name" != crc32c-intel ] || continue
      case "$ko" in
      *.xz) xz -dc "$ko" >"$dest/$name.ko.tmp" ;;
      *.zst) zstd -qdc "$ko" >"$dest/$name.ko.tmp" ;;
      *.gz) gzip -dc "$ko" >"$dest/$name.ko.tmp" ;;
      *) cp "$ko" "$dest/$name.ko.tmp" ;;
      esac
      strip --strip-debug -o "$dest/$name.ko" "$dest/$name.ko.tmp"
      rm -f "$dest/$name.ko.tmp"
      echo "$name" >>"$dest/order"
    done
  done
}

# snv_vm_slowdown: how many times longer the chosen kernel's guest takes
# than a production kernel's: 5 with lockdep or KASAN (both measured at 4
# to 5 under TCG), else 1. The VM tests stretch their time limits by it.
snv_vm_slowdown() {
  if grep -qE '^CONFIG_(PROVE_LOCKING|KASAN)=y' "$SNV_KDIR/.config" 2>/dev/null; then echo 5; else echo 1; fi
}

# snv_vm_accel: QEMU's -accel for the guests. With a host thread per guest
# CPU, guests now and then took a breakpoint of the kernel's own code
# patching (text_poke_bp: ftrace, static keys) after the patch was done, as
# "Oops: int3" (6.12, also in code the module never touches: the static key
# that "random: crng init done" flips), a fault of the emulation that no
# real CPU shows; a debug 6.1 guest once stalled for minutes inside the
# registration of the module's ftrace hook, which patches code. One host
# thread runs the guest's CPUs in turn, still interleaving them.
snv_vm_accel() {
  echo tcg,thread=single
}

# snv_need_kbuild_tools: make, and the C++ compiler matching the C compiler
# the kernel was built with (its config names it, e.g. "gcc-12 (Debian ...)").
snv_need_kbuild_tools() {
  local cc
  cc=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="\([^ ]*\) .*/\1/p' "$SNV_KDIR/.config" 2>/dev/null || true)
  case "$cc" in
    gcc-*) snv_need make "g++-${cc#gcc-}" ;;
    *) snv_need make g++ ;;
  esac
}
