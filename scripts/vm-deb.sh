#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The packages as installed: builds them (scripts/deb.sh), boots the cached
# Debian 12 guest (vm/deb/guest.sh) under QEMU with a copy-on-write overlay
# of its disk, a disk with the test script and the packages, one to back up
# and one for the images, and lets vm/deb/run.sh install, reboot and back up
# as the README says. Passes only on the guest's PASS verdict with no oops,
# BUG, WARNING, lock report, hung task or panic in the serial log.
#   scripts/vm-deb.sh [BUILD_DIR [TOOLS_DIR]]    (default: build-deb)
# TOOLS_DIR: where CMake built snvctl and cdp-agent. SNV_GUEST_CACHE: the
# guest image's cache (default: /var/cache/snvdriver/debian-guest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-deb}
tools=${2:-}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_need qemu-system-x86 qemu-utils e2fsprogs

mkdir -p "$out"
out=$(cd "$out" && pwd)
guest=$(bash "$root/vm/deb/guest.sh" ${SNV_GUEST_CACHE:+"$SNV_GUEST_CACHE"})
mapfile -t debs < <(bash "$root/scripts/deb.sh" "$out/deb" ${tools:+"$tools"})
[ ${#debs[@]} -eq 2 ] || { echo "vm-deb: FAIL: the packages were not built"; exit 1; }

vm=$out/vm
rm -rf "$vm"
mkdir -p "$vm/test"
install -m 0755 "$root/vm/deb/run.sh" "$vm/test/run.sh"
cp "${debs[@]}" "$vm/test/"
mke2fs -q -F -t ext4 -L SNVTEST -d "$vm/test" "$vm/test.img" 64M >&2
qemu-img create -q -f qcow2 -b "$guest/rootfs.img" -F raw "$vm/root.qcow2"
truncate -s 160M "$vm/data.img"
truncate -s 1G "$vm/backup.img"

log=$vm/serial.log
limit=${SNV_DEB_TIMEOUT:-3000}
start=$(date +%s)
status=0
# The guest reboots once by itself (QEMU starts it again) and powers off
# at the end.
timeout "$limit" qemu-system-x86_64 -accel tcg -smp 2 -m 2048 -nodefaults -display none -monitor none \
  -serial "file:$log" -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
  -drive "file=$vm/root.qcow2,if=virtio,format=qcow2" \
  -drive "file=$vm/data.img,if=virtio,format=raw" \
  -drive "file=$vm/backup.img,if=virtio,format=raw" \
  -drive "file=$vm/test.img,if=virtio,format=raw,readonly=on" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1" </dev/null || status=$?
echo "vm-deb: kernel $(cat "$guest/kernel"), guest ran $(($(date +%s) - start)) s, qemu exit $status"

fail() {
  echo "vm-deb: FAIL: $*"
  echo "----- guest serial log -----"
  cat "$log" 2>/dev/null || echo "(no log)"
  echo "----- end of guest serial log -----"
  exit 1
}
[ "$status" -eq 124 ] && fail "the guest did not power off within $limit s"
[ -s "$log" ] || fail "qemu wrote no serial log (exit $status)"
faults=$(grep -naE 'Oops|BUG:|kernel BUG|WARNING:|Call Trace|general protection fault|Kernel panic|possible circular locking|possible recursive locking|INFO: task .* blocked|blocked for more than|inconsistent lock state' "$log" || true)
[ -z "$faults" ] || fail "the kernel reported faults:"$'\n'"$faults"
verdict=$(grep -a 'SNV-DEB:' "$log" | tail -n 1 | tr -d '\r' || true)
[ "$verdict" = "SNV-DEB: PASS" ] || fail "guest verdict: ${verdict:-none}"
grep -ao 'deb: \(ok\|FAIL\|time\) .*' "$log" | tr -d '\r'
echo "vm-deb: PASS"
