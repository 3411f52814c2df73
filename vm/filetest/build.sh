#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the file and task glue's self-test for the chosen kernel
# and lays out its guest files: snvfiletest.ko, the guest program, the run
# script, the kernel modules an ext4 file system on a loop device needs, and
# a small ext4 image.
#   vm/filetest/build.sh BUILD_DIR GUEST_DIR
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
links=("$root"/vm/filetest/Kbuild "$root"/vm/filetest/filetest.c \
  "$root"/vm/filetest/filetest_module.c "$root"/platform/linux/kapi_{linux,chrdev,files,task}.c)
make -C "$root/platform/linux" kbuild KERNELDIR="$SNV_KDIR" SNV_OUT="$out" SNV_LINKS="${links[*]}" -j"$(nproc)" >&2
strip --strip-debug -o "$guest/snvfiletest.ko" "$out/snvfiletest.ko"

gcc -static -O2 -Wall -Wextra -Werror -I"$root/vm/filetest" "$root/vm/filetest/guest.c" -o "$guest/ftguest"
install -m 0755 "$root/vm/filetest/run" "$guest/run"

# ext4 and the loop driver with what they need; ext4's mount asks the
# crypto layer for crc32c.
rm -rf "$guest/mod"
snv_guest_modules "$guest/mod" crc32c_generic ext4 loop
rm -f "$out/ext4.img"
truncate -s 8M "$out/ext4.img"
mkfs.ext4 -q -F "$out/ext4.img" >&2
cp "$out/ext4.img" "$guest/ext4.img"
