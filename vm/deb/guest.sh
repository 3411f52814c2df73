#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds (once) the Debian 12 guest the package test boots: a root file
# system made by debootstrap from Debian's archive, with systemd as init,
# Debian's amd64 kernel and its headers, DKMS and the compiler it needs, as
# a raw ext4 disk image, plus the kernel and initrd to boot it with. The
# kernel is the host's Debian amd64 kernel (snv_find_kernel), the same
# version from the same archive, so that the guest runs what the other VM
# tests run.
#   vm/deb/guest.sh [CACHE_DIR]    (default: /var/cache/snvdriver/debian-guest)
# Prints the directory holding rootfs.img, vmlinuz and initrd.img. The image
# is rebuilt only when this script changes; the test boots copies of it.
# At boot the guest runs /run.sh from the disk labelled SNVTEST, when there
# is one, with the number of the boot, and prints its output on ttyS0.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-/var/cache/snvdriver/debian-guest}
# shellcheck source=../../scripts/kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_find_kernel
snv_need debootstrap e2fsprogs

key=$( (cat "$0"; echo "$SNV_KVER") | sha256sum | cut -c1-16)
dir=$cache/$key
if [ -f "$dir/done" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$dir/done" ]; then
  echo "$dir"
  exit 0
fi
# Images of earlier versions of this script (directories named by their
# key) are of no use any more; a tree left mounted by a killed run is not
# followed into.
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{16}' \
  -exec rm -rf --one-file-system {} +
mkdir -p "$dir"
tree=$dir/tree

# The archive the host's apt uses (its kernel may come from the security
# archive, so the guest takes the host's sources as they are).
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1 || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
echo "guest: debootstrap bookworm from $mirror" >&2
debootstrap --variant=minbase --include=systemd-sysv,udev,kmod,apt bookworm "$tree" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
  { tail -n 30 "$dir/debootstrap.log" >&2; exit 1; }

cleanup() {
  for m in dev/pts dev proc sys; do umount "$tree/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
mount --bind /dev "$tree/dev"
mount --bind /dev/pts "$tree/dev/pts"
mount -t proc proc "$tree/proc"
mount -t sysfs sys "$tree/sys"
rm -f "$tree/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$tree/etc/apt/sources.list.d/" 2>/dev/null || true
[ ! -s /etc/apt/sources.list ] || cp /etc/apt/sources.list "$tree/etc/apt/sources.list"
# What the packages under test need, installed here, so that the test itself
# needs no network: DKMS, the kernel and its headers (and the headers'
# metapackage that the module's package recommends), the C++ compiler of
# the kernel's gcc, and the tools the test uses.
chroot "$tree" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq
chroot "$tree" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "linux-image-$SNV_KVER" "linux-headers-$SNV_KVER" linux-headers-amd64 initramfs-tools dkms g++-12 make \
  e2fsprogs fdisk procps util-linux mount \
  >"$dir/apt.log" 2>&1 || { tail -n 30 "$dir/apt.log" >&2; exit 1; }
chroot "$tree" apt-get clean
cleanup
trap - EXIT

echo snvguest >"$tree/etc/hostname"
printf '/dev/vda / ext4 errors=remount-ro 0 1\n' >"$tree/etc/fstab"
# No password: the guest is reached through its test script only.
chroot "$tree" passwd -d root >/dev/null
cat >"$tree/etc/systemd/system/snvtest.service" <<'UNIT'
[Unit]
Description=Package test script from the SNVTEST disk
After=multi-user.target
ConditionPathExists=/dev/disk/by-label/SNVTEST

[Service]
Type=oneshot
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
ExecStart=/bin/sh -c 'mkdir -p /snvtest && mount -o ro /dev/disk/by-label/SNVTEST /snvtest && n=$(($(cat /var/lib/snvtest-boot 2>/dev/null || echo 0) + 1)) && echo $n >/var/lib/snvtest-boot && exec /bin/sh /snvtest/run.sh $n'

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/snvtest.service "$tree/etc/systemd/system/multi-user.target.wants/snvtest.service"
# The serial console stays the test's: no login prompt on it.
ln -sf /dev/null "$tree/etc/systemd/system/serial-getty@ttyS0.service"

kver=$SNV_KVER
cp "$tree/boot/vmlinuz-$kver" "$dir/vmlinuz"
cp "$tree/boot/initrd.img-$kver" "$dir/initrd.img"
echo "$kver" >"$dir/kernel"
mke2fs -q -F -t ext4 -L snvroot -d "$tree" "$dir/rootfs.img" 4G >&2
rm -rf "$tree"
touch "$dir/done"
echo "guest: built $dir (kernel $kver)" >&2
echo "$dir"
