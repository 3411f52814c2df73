#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds snvdriver.ko for the chosen kernel (scripts/kernel-env.sh:
# SNV_KERNEL, or SNV_KDIR and SNV_KIMAGE) and prints its path.
#   scripts/build-kmod.sh [BUILD_DIR]    (default: build-linux/kmod)
# The build directory (platform/linux/Makefile's kmod) holds links to the
# glue, the Kbuild files and every backupdriver/*.cpp; Kbuild's objects land
# there, never in the sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-linux/kmod}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_find_kernel
snv_need_kbuild_tools

mkdir -p "$out"
out=$(cd "$out" && pwd)
make -C "$root/platform/linux" kmod KERNELDIR="$SNV_KDIR" SNV_OUT="$out" -j"$(nproc)" >&2

ko=$out/snvdriver.ko
# Constructors would never run and unwind tables mean hosted C++ slipped in.
# A KASAN kernel runs the constructors its instrumentation adds to register
# globals: there .init_array may hold those, and no C++ static initialiser.
sections='init_array|ctors|eh_frame|gcc_except_table'
grep -qx 'CONFIG_KASAN=y' "$SNV_KDIR/.config" 2>/dev/null && sections='ctors|eh_frame|gcc_except_table'
bad=$(readelf -SW "$ko" | grep -oE "\\.($sections)\\b" | sort -u || true)
bad+=$(nm "$ko" | grep -oE '_GLOBAL__sub_I\w*' | sort -u || true)
if [ -n "$bad" ]; then
  echo "snvdriver.ko has sections a kernel module must not have: $bad" >&2
  exit 1
fi
echo "$ko"
