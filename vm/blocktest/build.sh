#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the block glue's self-test for the chosen kernel and lays out its
# guest files: snvblocktest.ko, the guest program, the run script
# and the kernel modules of the virtio disk and its file system; and the raw
# disk image QEMU attaches, BUILD_DIR/disk.img.
#   vm/blocktest/build.sh BUILD_DIR GUEST_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
guest=$2
# shellcheck source=../../scripts/kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_find_kernel
snv_need_kbuild_tools
snv_need e2fsprogs gcc libc6-dev

mkdir -p "$out" "$guest/mod"
out=$(cd "$out" && pwd)
links=("$root"/vm/blocktest/Kbuild "$root"/vm/blocktest/blocktest.c \
  "$root"/platform/linux/kapi_{linux,block,bdops,disk,intercept,symbols,checks}.c "$root"/platform/linux/*.h)
make -C "$root/platform/linux" kbuild KERNELDIR="$SNV_KDIR" SNV_OUT="$out" SNV_LINKS="${links[*]}" -j"$(nproc)" >&2
strip --strip-debug -o "$guest/snvblocktest.ko" "$out/snvblocktest.ko"

gcc -static -O2 -Wall -Wextra -Werror -I"$root/vm/blocktest" "$root/vm/blocktest/guest.c" -o "$guest/btguest"
install -m 0755 "$root/vm/blocktest/run" "$guest/run"

# The virtio disk and ext4 (which mounts ext2), with what they need.
rm -rf "$guest/mod"
snv_guest_modules "$guest/mod" virtio_pci virtio_blk ext4

# The disk: partition table and stamps from the guest program, then an ext2
# file system of 1 KiB blocks in partition 1.
img=$out/disk.img
"$guest/btguest" image "$img"
p1_offset=$(sed -n 's/^#define SNVBT_P1_START \([0-9]*\)$/\1/p' "$root/vm/blocktest/blocktest_layout.h")
mke2fs -q -F -t ext2 -b 1024 -E offset=$((p1_offset * 512)) "$img" 1024 >&2
