# SPDX-License-Identifier: GPL-2.0
# Sourced by scripts/build-kmod.sh and scripts/vm-smoke.sh: finds the
# installed amd64 kernel and its matching headers, and installs the Debian 12
# packages a fresh machine lacks (a machine that has them never touches the
# network). Messages go to stderr: the scripts' stdout carries results.

snv_apt_updated=0

snv_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# snv_need PACKAGE...: installs those not installed yet.
snv_need() {
  local missing=() pkg sudo=""
  for pkg in "$@"; do
    snv_installed "$pkg" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}" >&2
  # Another script of the same run may be installing too: wait for its lock.
  if [ "$snv_apt_updated" -eq 0 ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
    snv_apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
}

# Versions of the installed standard amd64 kernel images, oldest first.
snv_kernel_versions() {
  local f
  for f in /boot/vmlinuz-*; do
    [ -e "$f" ] || continue
    f=${f#/boot/vmlinuz-}
    if [[ $f =~ ^[0-9][0-9.]*-[0-9]+-amd64$ ]]; then echo "$f"; fi
  done | sort -V
}

# snv_find_kernel: sets SNV_KVER, SNV_KIMAGE (the bootable image) and
# SNV_KDIR (its Kbuild tree), installing the image and headers if missing.
# With SNV_KDIR and SNV_KIMAGE set (and SNV_KVER, a name for the logs) that
# kernel is used as it is.
snv_find_kernel() {
  if [ -n "${SNV_KDIR:-}" ] && [ -n "${SNV_KIMAGE:-}" ]; then
    SNV_KVER=${SNV_KVER:-$(basename "$SNV_KDIR")}
    return 0
  fi
  [ -n "$(snv_kernel_versions)" ] || snv_need linux-image-amd64 linux-headers-amd64
  SNV_KVER=$(snv_kernel_versions | tail -n 1)
  if [ -z "$SNV_KVER" ]; then
    echo "no amd64 kernel image in /boot" >&2
    return 1
  fi
  SNV_KIMAGE=/boot/vmlinuz-$SNV_KVER
  SNV_KDIR=/usr/src/linux-headers-$SNV_KVER
  if [ ! -f "$SNV_KDIR/Makefile" ]; then
    snv_need "linux-headers-$SNV_KVER"
  fi
  if [ ! -f "$SNV_KDIR/Makefile" ]; then
    echo "no headers for kernel $SNV_KVER in $SNV_KDIR" >&2
    return 1
  fi
}

# snv_need_kbuild_tools: make, and the C++ compiler matching the C compiler
# the kernel was built with (its config names it, e.g. "gcc-12 (Debian ...)").
snv_need_kbuild_tools() {
  local cc
  cc=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="\([^ ]*\) .*/\1/p' "$SNV_KDIR/.config" 2>/dev/null || true)
  case "$cc" in
    gcc-*) snv_need make "g++-${cc#gcc-}" ;;
    *) snv_need make g++ ;;
  esac
}
