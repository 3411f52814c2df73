#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the two Debian packages with dpkg-deb and checks them with lintian
# (fails on any error it reports):
#   snvdriver-dkms_VERSION_all.deb    the module's sources and dkms.conf
#   snvdriver-tools_VERSION_ARCH.deb  static snvctl and cdp-agent, their
#                                     manual pages (from docs/*.md by
#                                     pandoc), the modprobe and boot set-up,
#                                     cdp-agent@.service
#   scripts/deb.sh [OUT_DIR [TOOLS_DIR]]    (default: build/deb)
# TOOLS_DIR: where CMake built snvctl and cdp-agent (default: built here in
# build/). Prints the paths of the two packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/deb}
tools=${2:-}
# shellcheck source=kernel-env.sh
source "$root/scripts/kernel-env.sh"
snv_need dpkg-dev pandoc lintian binutils
umask 022

if [ -z "$tools" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j"$(nproc)" --target snvctl cdp-agent >&2
  tools=$root/build/tools
fi
version=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"/\1/p' "$root/dkms.conf")
arch=$(dpkg --print-architecture)
maintainer="Snavix driver maintainers <snvdriver@snavix.example.org>"
# The tree's last commit dates the packages, so that a rebuild is the same.
date=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/stage
rm -rf "$stage"

# fill PKG TEMPLATE DEST: a control file or maintainer script from deb/.
fill() {
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@MAINTAINER@/$maintainer/g" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$stage/$1" | cut -f1)/g" "$root/deb/$2" >"$3"
}

# docs PKG: copyright and changelog, as Debian wants them of every package.
docs() {
  local d=$stage/$1/usr/share/doc/$1
  install -D -m 0644 "$root/deb/copyright" "$d/copyright"
  printf '%s (%s) unstable; urgency=medium\n\n  * Built from the source tree.\n\n -- %s  %s\n' \
    snvdriver "$version" "$maintainer" "$date" | gzip -9n >"$d/changelog.gz"
}

# pack PKG: control files, checksums, the archive.
pack() {
  local p=$stage/$1
  (cd "$p" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$p/DEBIAN/md5sums"
  chmod 0644 "$p/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$p" "$out/${1}_${version}_$2.deb" >&2
}

# The module's sources as dkms.conf builds them: the glue, Kbuild, the
# platform headers and the module.
p=$stage/snvdriver-dkms
src=$p/usr/src/snvdriver-$version
mkdir -p "$src/platform/linux" "$src/backupdriver" "$p/DEBIAN"
install -m 0644 "$root/dkms.conf" "$src/"
install -m 0644 "$root"/platform/*.h "$src/platform/"
install -m 0644 "$root"/platform/linux/{Kbuild,Makefile,*.c,*.h} "$src/platform/linux/"
install -m 0644 "$root"/backupdriver/*.{cpp,h} "$src/backupdriver/"
docs snvdriver-dkms
fill snvdriver-dkms dkms.control "$p/DEBIAN/control"
for s in postinst prerm; do
  fill snvdriver-dkms "dkms.$s" "$p/DEBIAN/$s"
  chmod 0755 "$p/DEBIAN/$s"
done
pack snvdriver-dkms all

p=$stage/snvdriver-tools
mkdir -p "$p/DEBIAN" "$p/usr/share/man/man8"
for t in snvctl cdp-agent; do
  install -D -m 0755 "$tools/$t" "$p/usr/sbin/$t"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$p/usr/sbin/$t"
  # The manual's "# NAME(8) — what" heading becomes the NAME section, the
  # other headings move up one level (man's sections and subsections).
  md=$root/docs/$t.md
  what=$(sed -n '1s/^# [^ ]* — //p' "$md")
  { printf '# NAME\n\n%s - %s\n\n' "$t" "$what"; sed -e '1d' -e 's/^##/#/' "$md"; } |
    pandoc -s -f markdown -t man -M title="$t" -M section=8 -M footer="snvdriver $version" \
      -M date="$(date -d "$date" +%Y-%m-%d)" -M header="System Administration" |
    gzip -9n >"$p/usr/share/man/man8/$t.8.gz"
done
install -D -m 0755 "$root/deb/snvdriver-loaded" "$p/usr/lib/snvdriver/snvdriver-loaded"
install -D -m 0755 "$root/deb/snvdriver-unload" "$p/usr/lib/snvdriver/snvdriver-unload"
install -D -m 0644 "$root/deb/snvdriver.modprobe" "$p/lib/modprobe.d/snvdriver.conf"
install -D -m 0644 "$root/deb/snvdriver.modules-load" "$p/usr/lib/modules-load.d/snvdriver.conf"
install -D -m 0644 "$root/deb/cdp-agent@.service" "$p/lib/systemd/system/cdp-agent@.service"
install -D -m 0644 "$root/deb/lintian-overrides" "$p/usr/share/lintian/overrides/snvdriver-tools"
docs snvdriver-tools
fill snvdriver-tools tools.control "$p/DEBIAN/control"
for s in postinst postrm; do
  install -m 0755 "$root/deb/tools.$s" "$p/DEBIAN/$s"
done
pack snvdriver-tools "$arch"
rm -rf "$stage"

debs=("$out/snvdriver-dkms_${version}_all.deb" "$out/snvdriver-tools_${version}_$arch.deb")
# lintian runs as root here (test machines): it allows that when told.
lintian --allow-root --fail-on error --tag-display-limit 0 "${debs[@]}" >&2
printf '%s\n' "${debs[@]}"
