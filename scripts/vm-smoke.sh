#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Smoke test in a real kernel: builds snvdriver.ko and the guest checks,
# boots the chosen kernel (scripts/kernel-env.sh: SNV_KERNEL, or
# SNV_KDIR, SNV_KIMAGE and SNV_KMODDIR) under QEMU with a busybox initramfs,
# and passes only on the guest's PASS verdict with no fault the kernel
# reports in the serial log (vm/faults.sh).
#   scripts/vm-smoke.sh [BUILD_DIR]    (default: build-linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-linux}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
# shellcheck source=../vm/faults.sh
source "$root/vm/faults.sh"
snv_find_kernel
snv_need qemu-system-x86 busybox-static cpio gcc libc6-dev

mkdir -p "$out"
out=$(cd "$out" && pwd)
ko=$(bash "$root/scripts/build-kmod.sh" "$out/kmod")
vm=$out/vm
rm -rf "$vm"
mkdir -p "$vm/rootfs/bin" "$vm/rootfs/proc" "$vm/rootfs/sys" "$vm/rootfs/dev" "$vm/rootfs/tmp"

# The guest program sees only the control ABI header of the project.
gcc -static -O2 -Wall -Wextra -Werror -I"$root/backupdriver" "$root"/vm/guest/*.c -o "$vm/rootfs/snvtest"

busybox=$(command -v busybox)
cp "$busybox" "$vm/rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$vm/rootfs/bin/$applet"
done
install -m 0644 "$root/vm/guest-lib.sh" "$vm/rootfs/guest-lib.sh"
install -m 0755 "$root/vm/guest/init" "$vm/rootfs/init"
# Debug information only slows the guest's load.
strip --strip-debug -o "$vm/rootfs/snvdriver.ko" "$ko"
# The file and task glue's self-test: its own module, guest files and verdict.
bash "$root/vm/filetest/build.sh" "$out/filetest" "$vm/rootfs/filetest"
# The block glue's self-test: its module and guest files, and the raw disk
# it runs on, a virtio disk with 4 KiB physical blocks.
bash "$root/vm/blocktest/build.sh" "$out/blocktest" "$vm/rootfs/blocktest"
(cd "$vm/rootfs" && find . -print0 | cpio --null -o -H newc --quiet) >"$vm/initramfs.cpio"

log=$vm/serial.log
# The guest's own watchdogs (snv_slowdown=, vm/guest-lib.sh) and this limit
# stretch for a debug kernel.
slow=$(snv_vm_slowdown)
limit=$((300 * slow))
start=$(date +%s)
status=0
timeout $limit qemu-system-x86_64 -accel "$(snv_vm_accel)" -m 512 -no-reboot -nodefaults -display none -monitor none \
  -serial "file:$log" -kernel "$SNV_KIMAGE" -initrd "$vm/initramfs.cpio" \
  -drive "file=$out/blocktest/disk.img,if=none,id=btdisk,format=raw" \
  -device virtio-blk-pci,drive=btdisk,physical_block_size=4096 \
  -append "console=ttyS0 panic=-1 snv_slowdown=$slow" </dev/null || status=$?
echo "vm-smoke: kernel $SNV_KNAME ($SNV_KVER), guest ran $(($(date +%s) - start)) s, qemu exit $status"

snv_vm_verdict vm-smoke "$log" "$status" "$limit" SNV-VM-VERDICT
filetest=$(grep -a 'SNV-VM-FILETEST:' "$log" | tail -n 1 | tr -d '\r' || true)
[ "$filetest" = "SNV-VM-FILETEST: PASS" ] ||
  snv_vm_fail vm-smoke "$log" "file and task self-test verdict: ${filetest:-none}"
blocktest=$(grep -a 'SNV-VM-BLOCKTEST:' "$log" | tail -n 1 | tr -d '\r' || true)
[ "$blocktest" = "SNV-VM-BLOCKTEST: PASS" ] ||
  snv_vm_fail vm-smoke "$log" "block self-test verdict: ${blocktest:-none}"
grep -a '^snvtest: ' "$log" | tr -d '\r'
grep -a '^filetest: ' "$log" | tr -d '\r'
grep -a -e '^blocktest: ' -e 'snvblocktest: ' "$log" | sed 's/^\[[ 0-9.]*\] //' | tr -d '\r'
echo "vm-smoke: PASS"
