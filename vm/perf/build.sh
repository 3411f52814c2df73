#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Lays out the benchmark guest and its two raw disks:
#   ROOTFS: busybox, the guest's init and jobs, the kernel modules of the
#     virtio disks, ext4 and device-mapper's snapshot targets, fio and
#     dmsetup and perf as Debian ships them with their libraries, snvctl and the
#     module;
#   IMAGES/origin.img: no partitions, the disk every run writes: a 64 MiB
#     ext4 of 4 KiB blocks at its start, the granularity of device-mapper's
#     4 KiB chunks (the module snapshots mounted devices only), the
#     benchmark's regions past its end, as large as REPS runs of each need
#     (vm/perf/jobs.sh);
#   IMAGES/store.img: partition 1 (ext4) holds our backing file, partition 2
#     (raw) is device-mapper's exception store, each at least 3 GiB and room
#     for the copies of every first-write region.
#   vm/perf/build.sh IMAGES ROOTFS TOOLS_DIR KO [REPS (5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
rootfs=$2
tools=$3
ko=$4
reps=${5:-5}
M=1048576
# MiB: the file system, the first-write regions, then C and D.
origin_mib=$((64 + reps * (128 + 64 + 384) + 64 + 192))
part_mib=$((reps * (128 + 64 + 384) + 512))
[ $part_mib -ge 3072 ] || part_mib=3072
# shellcheck source=../../scripts/kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_find_kernel
snv_need busybox-static e2fsprogs fio dmsetup linux-perf

mkdir -p "$out" "$rootfs"/{bin,sbin,proc,sys,dev,tmp,etc,perf/mod}
busybox=$(command -v busybox)
cp "$busybox" "$rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -sf busybox "$rootfs/bin/$applet"
done
strip --strip-debug -o "$rootfs/snvdriver.ko" "$ko"
install -m 0755 "$root/vm/perf/init" "$rootfs/init"
install -m 0755 "$root/vm/perf/jobs.sh" "$rootfs/perf/jobs.sh"
install -m 0755 "$root/vm/perf/profile.sh" "$rootfs/perf/profile.sh"
install -m 0755 "$tools/snvctl" "$rootfs/bin/snvctl"

# Each module after those it needs.
mods=/lib/modules/$SNV_KVER/kernel
for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev \
  drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk \
  crypto/crc32c_generic lib/crc16 fs/mbcache fs/jbd2/jbd2 fs/ext4/ext4 \
  drivers/md/dm-mod drivers/md/dm-bufio drivers/md/dm-snapshot; do
  strip --strip-debug -o "$rootfs/perf/mod/$(basename "$m").ko" "$mods/$m.ko"
done

# fio, dmsetup and perf as Debian ships them, with the libraries they link.
for prog in /usr/bin/fio /usr/sbin/dmsetup "$(readlink -f /usr/bin/perf)"; do
  install -D -m 0755 "$prog" "$rootfs$prog"
  for lib in $(ldd "$prog" | grep -oE '/[^ ]+'); do
    install -D -m 0755 "$lib" "$rootfs$lib"
  done
done

# Sparse images: only what the runs write takes space on the host.
rm -f "$out/origin.img" "$out/store.img"
truncate -s ${origin_mib}M "$out/origin.img"
mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$out/origin.img" 64M >&2
part=$((part_mib * 2048))
truncate -s $(((2048 + 2 * part) * 512 + M)) "$out/store.img"
mbr_entry() { # START_SECTOR SECTORS: one primary Linux partition entry
  printf '\x00\x00\x00\x00\x83\x00\x00\x00'
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)))"
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24)))"
}
{
  mbr_entry 2048 $part
  mbr_entry $((2048 + part)) $part
} | dd of="$out/store.img" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$out/store.img" bs=1 seek=510 conv=notrunc status=none
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0,offset=$((2048 * 512)) "$out/store.img" $((part_mib * 1024)) >&2
