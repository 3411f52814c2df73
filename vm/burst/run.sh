#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# snvctl backup's program: SNAP. Rewrites the origin's big file twice with
# dd bs=4M conv=fsync while a sampler follows the kernel's memory and
# reclaim runs the shrinkers once per pass, then
# checks every file of the snapshot against the hashes taken on the host
# before the guest booted.
d=/burst
# The kernel's own memory: what is neither free nor page cache nor buffers.
# Copy pages, bios, slab and page tables count here; dirty file pages do not.
used_kib() {
	awk '/^MemTotal:/{t=$2} /^MemFree:/{f=$2} /^Buffers:/{b=$2} /^Cached:/{c=$2} END{print t-f-b-c}' /proc/meminfo
}
sync
echo 3 >/proc/sys/vm/drop_caches
base=$(used_kib)
total=$(awk '/^MemTotal:/{print $2}' /proc/meminfo)
(
	peak=0
	while [ ! -e /tmp/burst.done ]; do
		u=$(used_kib)
		[ "$u" -gt "$peak" ] && peak=$u && echo "$peak" >/tmp/burst.peak
		sleep 0.5
	done
) &
sampler=$!
t0=$(date +%s)
s=0
# A few seconds into each pass, reclaim of every shrinker's objects: the
# copy pages' pool gives pages back while copies take and return them.
for pass in 1 2; do
	(
		sleep 3
		echo 2 >/proc/sys/vm/drop_caches
	) &
	reclaim=$!
	dd if=/dev/zero of=/origin/big bs=4M count=$(cat $d/dd.blocks) conv=fsync 2>/tmp/dd.err || {
		cat /tmp/dd.err
		echo "burst: FAIL dd pass $pass"
		s=1
	}
	wait $reclaim
done
t1=$(date +%s)
touch /tmp/burst.done
wait $sampler
peak=$(cat /tmp/burst.peak 2>/dev/null || echo "$base")
growth=$(((peak - base) / 1024))
budget=$((total / 8 / 1024))
slack=$(cat $d/slack.mib)
echo "burst: $(cat $d/sessions) snapshots, rewrote $(($(cat $d/dd.blocks) * 4 * 2)) MiB in $((t1 - t0)) s; kernel memory grew by $growth MiB (module budget $budget MiB, a session's $((budget / 4)) MiB, slack $slack MiB, RAM $((total / 1024)) MiB)"
[ "$growth" -le $((budget + slack)) ] || {
	echo "burst: FAIL memory grew past the budget and slack"
	s=1
}
mount -t ext4 -o ro,noload "$1" /snap || {
	echo "burst: FAIL mount the snapshot read-only"
	exit 1
}
t2=$(date +%s)
(cd /snap && md5sum -c $d/md5sums >/tmp/md5.out 2>&1) || {
	grep -v ': OK$' /tmp/md5.out
	echo "burst: FAIL the snapshot's files differ from before"
	s=1
}
echo "burst: checked $(wc -l <$d/md5sums) files of the snapshot in $(($(date +%s) - t2)) s"
umount /snap
exit $s
