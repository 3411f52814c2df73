#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Lays out the end-to-end test's guest files and builds its disk images:
#   GUEST_DIR: the guest program, the run script, the kernel modules of the
#     virtio disks, ext4, XFS, the RAM disk and loop devices (those the
#     kernel has not built in), e2fsck and xfs_repair with their libraries,
#     and the reference tree the file systems were made from;
#   BUILD_DIR/disk.img: an MBR-partitioned disk with ext4 of 4 KiB blocks on
#     partition 1 and of 1 KiB blocks on partition 2;
#   BUILD_DIR/xfs.img: a disk that is one empty XFS file system (the guest
#     copies the reference tree onto it);
#   BUILD_DIR/backing.img: ext4 for the backing files, also holding the
#     image the guest copies onto its RAM disk.
#   vm/e2e/build.sh BUILD_DIR GUEST_DIR ROOTFS [TOOLS_DIR]
# TOOLS_DIR: where the static snvctl and cdp-agent are; the guest then
# also makes a full and an incremental backup with them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
guest=$2
rootfs=$3
# shellcheck source=../../scripts/kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_find_kernel
snv_need e2fsprogs xfsprogs gcc libc6-dev

mkdir -p "$out" "$guest/mod"
out=$(cd "$out" && pwd)

gcc -static -O2 -Wall -Wextra -Werror -I"$root/backupdriver" "$root"/vm/e2e/*.c -o "$guest/snve2e"
install -m 0755 "$root/vm/e2e/init" "$rootfs/init"
if [ -n "${4:-}" ]; then
  install -m 0755 "$root"/vm/e2e/{tools,full,incr,e2image,examples}.sh "$guest/"
  install -m 0755 "$4/snvctl" "$4/cdp-agent" "$rootfs/bin/"
  # The examples the guest runs as written, from the pages themselves.
  mkdir -p "$guest/docs"
  cp "$root/README.md" "$root"/docs/snvctl.md "$root"/docs/cdp-agent.md "$guest/docs/"
fi

# ext4 and jbd2 check metadata with crc32c, which the guest has no modprobe
# to fetch on demand.
rm -rf "$guest/mod"
snv_guest_modules "$guest/mod" virtio_pci virtio_blk crc32c_generic ext4 xfs brd loop

# e2fsck, e2image, debugfs and xfs_repair as Debian ships them, with the
# libraries they link.
for tool in /usr/sbin/e2fsck /usr/sbin/e2image /usr/sbin/debugfs /usr/sbin/xfs_repair; do
  install -D -m 0755 "$tool" "$rootfs/sbin/$(basename "$tool")"
  for lib in $(ldd "$tool" | grep -oE '/[^ ]+'); do
    install -D -m 0755 "$lib" "$rootfs$lib"
  done
done
mkdir -p "$rootfs/etc"
ln -sf /proc/mounts "$rootfs/etc/mtab"

# Files of known contents, on every file system before its snapshot; the
# guest compares the snapshots' copies with this tree.
data=$out/data
rm -rf "$data"
mkdir -p "$data/data/sub"
i=0
for size in 1 511 4096 12345 65536 262144 1048576; do
  head -c "$size" /dev/urandom >"$data/data/f$i"
  i=$((i + 1))
done
head -c 300000 /dev/urandom >"$data/data/sub/deep"
rm -rf "$guest/ref"
cp -a "$data/data" "$guest/ref"

# No lazy initialisation: a background thread zeroing inode tables would
# write to the disk while the guest compares it with its snapshot.
mkfs() {
  mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0"${3:+,offset=$3}" -b "$2" -d "$data" "$1" "${@:4}" >&2
}

# disk.img, 64 MiB: partition 1 from 1 MiB (32 MiB), partition 2 from
# 33 MiB (30 MiB); the sizes are whole 4 KiB blocks.
img=$out/disk.img
rm -f "$img"
truncate -s 64M "$img"
mbr_entry() { # START_SECTOR SECTORS: one primary Linux partition entry
  printf '\x00\x00\x00\x00\x83\x00\x00\x00'
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)))"
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24)))"
}
{
  mbr_entry 2048 65536
  mbr_entry 67584 61440
} | dd of="$img" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$img" bs=1 seek=510 conv=notrunc status=none
mkfs "$img" 4096 $((2048 * 512)) $((65536 / 8))
mkfs "$img" 1024 $((67584 * 512)) $((61440 / 2))

# The RAM disk's file system, copied onto the backing disk.
mkdir -p "$out/backing"
rm -f "$out/backing/ram.img"
mkfs "$out/backing/ram.img" 4096 "" 16M
rm -f "$out/backing.img"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d "$out/backing" "$out/backing.img" 384M >&2

# xfs.img: XFS's smallest file system, 300 MiB (sparse).
rm -f "$out/xfs.img"
truncate -s 300M "$out/xfs.img"
mkfs.xfs -q -f "$out/xfs.img" >&2
