#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The package test inside the Debian guest, as an administrator follows the
# README: run at each boot with its number (vm/deb/guest.sh's unit), from
# the SNVTEST disk that holds this script and the two packages.
#   boot 1: apt install the packages (DKMS builds the module), make a
#           partition to back up and the backup disk, reboot;
#   boot 2: the control node and the request function are there by
#           themselves; the agent's unit follows the partition; a full and
#           two in-place incrementals while a writer changes the file system, each
#           image checked against its snapshot; the unit restarted after a
#           kill marks its list incomplete; modprobe -r refuses while the
#           agent runs and then removes the module and its node; a load
#           whose set-up fails says so.
# Prints "deb: ok|FAIL ..." lines and then "SNV-DEB: PASS" or "SNV-DEB: FAIL",
# and powers the guest off.
boot=$1
here=/snvtest
unit=cdp-agent@dev-vdb1.service
list=/var/lib/snvdriver/ranges/dev-vdb1.ranges
fails=0
say() {
	if [ "$1" = 0 ]; then echo "deb: ok   $2"; else echo "deb: FAIL $2"; fails=$((fails + 1)); fi
}
t0=$(date +%s)
took() { echo "deb: time $1: $(($(date +%s) - t0)) s"; }
finish() {
	if [ $fails -eq 0 ]; then echo "SNV-DEB: PASS"; else echo "SNV-DEB: FAIL"; fi
	systemctl poweroff
	exit 0
}

if [ "$boot" = 1 ]; then
	apt-get install -y -q "$here"/snvdriver-dkms_*.deb "$here"/snvdriver-tools_*.deb >/tmp/apt.log 2>&1
	s=$?
	[ $s = 0 ] || tail -n 40 /tmp/apt.log
	say $s "apt install ./snvdriver-dkms_*.deb ./snvdriver-tools_*.deb"
	took "install"
	dkms status snvdriver | grep -q "$(uname -r).*installed"
	say $? "DKMS built and installed the module for $(uname -r): $(dkms status snvdriver)"
	modinfo -F filename snvdriver | grep -q /updates/dkms/
	say $? "modprobe finds the DKMS module"
	echo 'start=2048, size=262144, type=83' | sfdisk -q /dev/vdb &&
		mke2fs -q -t ext4 /dev/vdb1 && mke2fs -q -t ext4 -L backup /dev/vdc &&
		mkdir -p /srv/data /backup &&
		printf '/dev/vdb1 /srv/data ext4 defaults 0 2\n/dev/vdc /backup ext4 defaults 0 2\n' >>/etc/fstab
	say $? "a partition to back up and a backup disk, mounted at boot"
	[ $fails -eq 0 ] || finish
	systemctl reboot
	exit 0
fi

# Boot 2: what the README tells an administrator to look at and do.
[ -c /dev/snvdriver ] && [ "$(stat -c %t:%T /dev/snvdriver)" = 78:0 ]
say $? "the control node /dev/snvdriver (char 120:0) is there after boot"
journalctl -k -b | grep -q 'setting default request function'
say $? "the request function was given after the load at boot"
mountpoint -q /srv/data && mountpoint -q /backup
say $? "the partition and the backup disk are mounted"

systemctl start "$unit"
sleep 1
systemctl is-active -q "$unit"
say $? "systemctl start $unit"
(
	i=0
	while :; do
		dd if=/dev/urandom of=/srv/data/file$((i % 8)) bs=4k count=16 seek=$((i % 32 * 16)) conv=notrunc 2>/dev/null
		i=$((i + 1))
		sleep 0.1
	done
) &
writer=$!

snvctl backup /dev/vdb1 --backing /backup/cow --track -- sh -c 'snvctl copy {snap} /backup/img && cmp {snap} /backup/img'
say $? "full backup: the image equals its snapshot"
took "full"

# Each next backup: mark the agent's list, snapshot, cut the list, copy the
# changes (docs/cdp-agent.md).
agent() { systemctl kill -s "$1" --kill-who=main "$unit"; }
wait_mark() {
	i=0
	while [ ! -e "$list.mark" ] && [ $i -lt 600 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	[ -e "$list.mark" ]
}
# The program of each incremental backup: SNAP. It cuts the list and
# brings the one image of the chain up to SNAP in place, with the changed
# ranges read from SNAP.
cat >/tmp/incremental.sh <<EOF
systemctl kill -s USR2 --kill-who=main $unit
i=0
while [ -e $list.mark ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done
[ ! -e $list.mark ] || exit 1
snvctl incremental --in-place "\$1" /backup/img $list && cmp "\$1" /backup/img
EOF
for n in 1 2; do
	sleep 2
	agent USR1 && wait_mark
	say $? "incremental $n: the agent took the mark"
	snvctl backup /dev/vdb1 --backing /backup/cow --track -- sh /tmp/incremental.sh '{snap}'
	say $? "incremental $n: the image brought up in place with the agent's list equals its snapshot"
	took "incremental $n"
done
kill "$writer"
wait "$writer" 2>/dev/null
e2fsck -fn /backup/img >/tmp/fsck.log 2>&1
say $? "e2fsck -fn finds the last image clean"

# A killed agent comes back by itself, and its list then asks for a full
# backup.
systemctl kill -s KILL --kill-who=main "$unit"
i=0
while [ $i -lt 100 ]; do
	sleep 0.2
	[ "$(systemctl show -P NRestarts "$unit")" -ge 1 ] && systemctl is-active -q "$unit" && break
	i=$((i + 1))
done
systemctl is-active -q "$unit"
say $? "the unit restarted the killed agent"
grep -qx 'tracking 0' "$list"
say $? "after the restart the list is marked incomplete (the next backup is full)"
journalctl -u "$unit" -b | grep -q 'next backup must be a full one'
say $? "the agent's log says the next backup must be a full one"

out=$(modprobe -r snvdriver 2>&1)
[ $? != 0 ] && echo "$out" | grep -q 'cdp-agent'
say $? "modprobe -r refuses while the agent runs and names it: $out"
systemctl stop "$unit"
modprobe -r snvdriver
say $? "modprobe -r snvdriver once the agent is stopped"
[ ! -d /sys/module/snvdriver ] && [ ! -e /dev/snvdriver ]
say $? "the module and its control node are gone"
modprobe snvdriver && [ -c /dev/snvdriver ] && modprobe -r snvdriver
say $? "modprobe loads it again with its node, and removes it"
# With the kernel's addresses hidden the request function cannot be given:
# modprobe says so and fails, and the module stays loaded.
kptr=$(sysctl -n kernel.kptr_restrict)
sysctl -q kernel.kptr_restrict=2
out=$(modprobe snvdriver 2>&1)
s=$?
sysctl -q kernel.kptr_restrict="$kptr"
[ $s != 0 ] && echo "$out" | grep -q 'loaded, but' && [ -d /sys/module/snvdriver ]
say $? "a load whose set-up fails says so and fails: $out"
modprobe -r snvdriver
say $? "and is removed again"
took "all"
finish
