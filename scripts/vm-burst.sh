#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Burst test in a real kernel with 1 GiB of RAM: a snapshotted 2 GiB ext4
# (the backing file on another virtio disk) rewritten twice over with
# dd bs=4M conv=fsync. Passes on the guest's PASS verdict: the burst
# completed, every file of the snapshot kept its hash from before, the
# kernel's memory (MemTotal - MemFree - Buffers - Cached, sampled) grew by
# no more than the copy budget (an eighth of RAM) plus the slack, and the
# serial log shows no fault (vm/faults.sh). Prints the guest's figures.
#   scripts/vm-burst.sh [BUILD_DIR [TOOLS_DIR]]    (default: build-burst)
# TOOLS_DIR: where CMake built the static snvctl (default: build/tools).
# SNV_BURST_SLACK_MIB (default 64): what else may grow (bios of parked
# writes, the block maps, the extent map, slab). SNV_BURST_STORE_MIBS
# (default 32): the backing disk's write rate in MiB/s, held below the
# origin's so that copies are made faster than they can be stored.
# SNV_BURST_SESSIONS (default 1) snapshots of the disk at once, and
# SNV_BURST_REWRITE_MIB (default 1840, all of the big file) rewritten by
# each of the two dd passes: many snapshots copy each first write many times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-burst}
tools=${2:-$root/build/tools}
slack=${SNV_BURST_SLACK_MIB:-64}
store_mibs=${SNV_BURST_STORE_MIBS:-32}
sessions=${SNV_BURST_SESSIONS:-1}
rewrite_mib=${SNV_BURST_REWRITE_MIB:-1840}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
# shellcheck source=../vm/faults.sh
source "$root/vm/faults.sh"
snv_find_kernel
snv_need qemu-system-x86 busybox-static cpio e2fsprogs

mkdir -p "$out"
out=$(cd "$out" && pwd)
# The two images take up to their full sizes on the host (the origin is
# filled before the boot, the backing file fills with the copies). Say so
# at once rather than have QEMU pause the guest at ENOSPC until the limit.
backing_gib=$((sessions > 1 ? 8 : 3))
rm -f "$out/origin.img" "$out/backing.img"
need_mib=$(((2 + backing_gib) * 1024))
free_mib=$(df --output=avail -B1M "$out" | tail -n 1 | tr -d ' ')
if [ "$free_mib" -lt "$need_mib" ]; then
  echo "vm-burst: FAIL: needs $need_mib MiB free under $out, has $free_mib MiB" >&2
  exit 1
fi
ko=$(bash "$root/scripts/build-kmod.sh" "$out/kmod")
vm=$out/vm
rm -rf "$vm"
mkdir -p "$vm/rootfs/bin" "$vm/rootfs/sbin" "$vm/rootfs/proc" "$vm/rootfs/sys" "$vm/rootfs/dev" \
  "$vm/rootfs/tmp" "$vm/rootfs/etc" "$vm/rootfs/burst"
busybox=$(command -v busybox)
cp "$busybox" "$vm/rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$vm/rootfs/bin/$applet"
done
install -m 0644 "$root/vm/guest-lib.sh" "$vm/rootfs/guest-lib.sh"
strip --strip-debug -o "$vm/rootfs/snvdriver.ko" "$ko"
install -m 0755 "$root/vm/burst/init" "$vm/rootfs/init"
install -m 0755 "$root/vm/burst/run.sh" "$vm/rootfs/burst/run.sh"
install -m 0755 "$tools/snvctl" "$vm/rootfs/bin/snvctl"
install -D -m 0755 /usr/sbin/e2fsck "$vm/rootfs/sbin/e2fsck"
for lib in $(ldd /usr/sbin/e2fsck | grep -oE '/[^ ]+'); do
  install -D -m 0755 "$lib" "$vm/rootfs$lib"
done
ln -sf /proc/mounts "$vm/rootfs/etc/mtab"
snv_guest_modules "$vm/rootfs/burst/mod" virtio_pci virtio_blk crc32c_generic ext4

# origin.img: 2 GiB of ext4 holding a 1840 MiB file and a few small ones,
# hashed here; the guest rewrites the big one twice after the snapshot.
big_blocks=460
data=$out/data
# The images are large: whatever the outcome, they go (the serial log stays).
trap 'rm -rf "$data" "$out/origin.img" "$out/backing.img"' EXIT
rm -rf "$data"
mkdir -p "$data/sub"
head -c $((big_blocks * 4 * 1024 * 1024)) /dev/urandom >"$data/big"
i=0
for size in 1 4096 65536 1048576; do
  head -c "$size" /dev/urandom >"$data/f$i"
  i=$((i + 1))
done
head -c 300000 /dev/urandom >"$data/sub/deep"
(cd "$data" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$vm/rootfs/burst/md5sums"
echo $((rewrite_mib / 4)) >"$vm/rootfs/burst/dd.blocks"
echo "$sessions" >"$vm/rootfs/burst/sessions"
echo "$slack" >"$vm/rootfs/burst/slack.mib"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -b 4096 -d "$data" "$out/origin.img" 2G >&2
rm -rf "$data"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -b 4096 "$out/backing.img" "${backing_gib}G" >&2
(cd "$vm/rootfs" && find . -print0 | cpio --null -o -H newc --quiet) >"$vm/initramfs.cpio"

log=$vm/serial.log
slow=$(snv_vm_slowdown)
limit=$((1000 * slow))
start=$(date +%s)
status=0
timeout $limit qemu-system-x86_64 -accel "$(snv_vm_accel)" -smp 2 -m 1024 -no-reboot -nodefaults -display none -monitor none \
  -serial "file:$log" -kernel "$SNV_KIMAGE" -initrd "$vm/initramfs.cpio" \
  -drive "file=$out/origin.img,if=none,id=origin,format=raw,cache=unsafe" -device virtio-blk-pci,drive=origin \
  -drive "file=$out/backing.img,if=none,id=backing,format=raw,cache=unsafe,throttling.bps-write=$((store_mibs << 20))" \
  -device virtio-blk-pci,drive=backing \
  -append "console=ttyS0 panic=-1 snv_slowdown=$slow" </dev/null || status=$?
took=$(($(date +%s) - start))
echo "vm-burst: kernel $SNV_KNAME ($SNV_KVER), guest ran $took s, qemu exit $status"

snv_vm_verdict vm-burst "$log" "$status" "$limit" SNV-VM-BURST
grep -a '^burst: ' "$log" | tr -d '\r'
echo "vm-burst: PASS"
