#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Race test in a real kernel: snapshot sessions started and stopped, with
# and without change tracking and with the module unloaded between runs,
# while other tasks do O_DIRECT I/O on the same disk and freeze its queue
# (vm/race/init). Builds snvdriver.ko, the guest program and the disk
# images, boots the kernel scripts/kernel-env.sh chooses under QEMU,
# and passes only on the guest's PASS verdict with no fault the kernel
# reports in the serial log (vm/faults.sh).
#   scripts/vm-race.sh [BUILD_DIR]    (default: build-race)
# SNV_RACE_CYCLES (default 60): cycles per run; SNV_RACE_RELOADS (8): unloads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-race}
cycles=${SNV_RACE_CYCLES:-60}
reloads=${SNV_RACE_RELOADS:-8}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
# shellcheck source=../vm/faults.sh
source "$root/vm/faults.sh"
snv_find_kernel
snv_need qemu-system-x86 busybox-static cpio gcc libc6-dev e2fsprogs

mkdir -p "$out"
out=$(cd "$out" && pwd)
ko=$(bash "$root/scripts/build-kmod.sh" "$out/kmod")
vm=$out/vm
rm -rf "$vm"
mkdir -p "$vm/rootfs/bin" "$vm/rootfs/proc" "$vm/rootfs/sys" "$vm/rootfs/dev" "$vm/rootfs/race"
busybox=$(command -v busybox)
cp "$busybox" "$vm/rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$vm/rootfs/bin/$applet"
done
install -m 0644 "$root/vm/guest-lib.sh" "$vm/rootfs/guest-lib.sh"
strip --strip-debug -o "$vm/rootfs/snvdriver.ko" "$ko"
install -m 0755 "$root/vm/race/init" "$vm/rootfs/init"
gcc -static -O2 -Wall -Wextra -Werror -I"$root/backupdriver" "$root/vm/race/snvrace.c" -o "$vm/rootfs/race/snvrace"
snv_guest_modules "$vm/rootfs/race/mod" virtio_pci virtio_blk crc32c_generic ext4 brd

# disk.img, 64 MiB: ext4 on partition 1 (1 MiB, 32 MiB long), partition 2
# raw (33 MiB, 30 MiB long). backing.img: ext4 for the backing files and
# the RAM disk's file system image.
img=$vm/disk.img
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
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0,offset=$((2048 * 512)) -b 4096 "$img" 8192 >&2
mkdir -p "$vm/backing"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -b 4096 "$vm/backing/ram.img" 16M >&2
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d "$vm/backing" "$vm/backing.img" 128M >&2
(cd "$vm/rootfs" && find . -print0 | cpio --null -o -H newc --quiet) >"$vm/initramfs.cpio"

log=$vm/serial.log
# The guest's watchdog (snv_slowdown=, vm/guest-lib.sh) and this limit
# stretch for a debug kernel.
slow=$(snv_vm_slowdown)
limit=$((1500 * slow))
start=$(date +%s)
status=0
timeout $limit qemu-system-x86_64 -accel "$(snv_vm_accel)" -smp 2 -m 1024 -no-reboot -nodefaults -display none -monitor none \
  -serial "file:$log" -kernel "$SNV_KIMAGE" -initrd "$vm/initramfs.cpio" \
  -drive "file=$img,if=none,id=origin,format=raw" -device virtio-blk-pci,drive=origin \
  -drive "file=$vm/backing.img,if=none,id=backing,format=raw" -device virtio-blk-pci,drive=backing \
  -append "console=ttyS0 panic=-1 snv_slowdown=$slow brd.rd_nr=1 brd.rd_size=16384 snvrace.cycles=$cycles snvrace.reloads=$reloads" \
  </dev/null || status=$?
echo "vm-race: kernel $SNV_KNAME ($SNV_KVER), guest ran $(($(date +%s) - start)) s, qemu exit $status"

snv_vm_verdict vm-race "$log" "$status" "$limit" SNV-VM-RACE
grep -a '^race: ' "$log" | tr -d '\r'
echo "vm-race: PASS"
