#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# End-to-end test in a real kernel: builds snvdriver.ko, the guest program
# and the disk images, boots the chosen kernel (scripts/kernel-env.sh:
# SNV_KERNEL, or SNV_KDIR, SNV_KIMAGE and SNV_KMODDIR) under QEMU with a
# busybox initramfs, and passes only on the guest's PASS verdict with no
# fault the kernel reports in the serial log (vm/faults.sh).
#   scripts/vm-e2e.sh [BUILD_DIR [TOOLS_DIR]]    (default: build-e2e)
# TOOLS_DIR: where CMake built the static snvctl and cdp-agent; with it the
# guest also makes a full and an incremental backup with them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-e2e}
tools=${2:-}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
# shellcheck source=../vm/faults.sh
source "$root/vm/faults.sh"
snv_find_kernel
snv_need qemu-system-x86 busybox-static cpio gcc libc6-dev e2fsprogs xfsprogs

mkdir -p "$out"
out=$(cd "$out" && pwd)
ko=$(bash "$root/scripts/build-kmod.sh" "$out/kmod")
vm=$out/vm
rm -rf "$vm"
mkdir -p "$vm/rootfs/bin" "$vm/rootfs/proc" "$vm/rootfs/sys" "$vm/rootfs/dev" "$vm/rootfs/tmp"

busybox=$(command -v busybox)
cp "$busybox" "$vm/rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$vm/rootfs/bin/$applet"
done
install -m 0644 "$root/vm/guest-lib.sh" "$vm/rootfs/guest-lib.sh"
# Debug information only slows the guest's load.
strip --strip-debug -o "$vm/rootfs/snvdriver.ko" "$ko"
bash "$root/vm/e2e/build.sh" "$out/images" "$vm/rootfs/e2e" "$vm/rootfs" "$tools"
(cd "$vm/rootfs" && find . -print0 | cpio --null -o -H newc --quiet) >"$vm/initramfs.cpio"

log=$vm/serial.log
# The guest's own watchdogs (snv_slowdown=, vm/guest-lib.sh) and this limit
# stretch for a debug kernel.
slow=$(snv_vm_slowdown)
limit=$((600 * slow))
start=$(date +%s)
status=0
timeout $limit qemu-system-x86_64 -accel "$(snv_vm_accel)" -smp 2 -m 1024 -no-reboot -nodefaults -display none -monitor none \
  -serial "file:$log" -kernel "$SNV_KIMAGE" -initrd "$vm/initramfs.cpio" \
  -drive "file=$out/images/disk.img,if=none,id=origin,format=raw" -device virtio-blk-pci,drive=origin \
  -drive "file=$out/images/backing.img,if=none,id=backing,format=raw" -device virtio-blk-pci,drive=backing \
  -drive "file=$out/images/xfs.img,if=none,id=xfs,format=raw" -device virtio-blk-pci,drive=xfs \
  -append "console=ttyS0 panic=-1 snv_slowdown=$slow brd.rd_nr=1 brd.rd_size=16384" </dev/null || status=$?
echo "vm-e2e: kernel $SNV_KNAME ($SNV_KVER), guest ran $(($(date +%s) - start)) s, qemu exit $status"

grep -a '^e2e: FAIL' "$log" | tr -d '\r' | sed 's/^/vm-e2e: /' || true
snv_vm_verdict vm-e2e "$log" "$status" "$limit" SNV-VM-E2E
grep -a '^e2e: ' "$log" | tr -d '\r'
echo "vm-e2e: PASS"
