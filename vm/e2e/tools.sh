#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# A full and an incremental backup of /dev/vda1 by snvctl and cdp-agent, as
# a user makes them, while a writer keeps changing the file system: each
# image must equal its snapshot, the incremental built from the full image
# and the agent's ranges. Run by the guest's init with the module loaded;
# prints "e2e: ok|FAIL tools: ..." lines and exits non-zero on a failure.
d=/e2e
fails=0
say() {
	if [ "$1" = 0 ]; then echo "e2e: ok   tools: $2"; else echo "e2e: FAIL tools: $2"; fails=$((fails + 1)); fi
}

# Without the request function a blk-mq disk's session fails at its first
# write, and says so.
echo x >/mnt/vda1/norequestfn
snvctl backup /dev/vda1 --backing /backing/tcow -- sh -c 'sync; sleep 1; dd if={snap} of=/dev/null bs=4k count=1' \
	>/tmp/nrf.out 2>&1
s=$?
cat /tmp/nrf.out
[ $s != 0 ] && dmesg | grep -q 'failed to get default request fn'
say $? "without set-request-fn the backup fails and the module says why"
grep -q 'NO REQUEST FUNCTION' /tmp/nrf.out || grep -q 'Input/output error' /tmp/nrf.out
say $? "the failure is the session's NO REQUEST FUNCTION or an I/O error"
rm -f /mnt/vda1/norequestfn

snvctl set-request-fn
say $? "snvctl set-request-fn"
dmesg -c >/dev/null
(
	i=0
	while :; do
		dd if=/dev/urandom of=/mnt/vda1/toolwriter bs=4k count=4 seek=$((i % 64)) conv=notrunc 2>/dev/null
		i=$((i + 1))
		sleep 0.05
	done
) &
writer=$!
cdp-agent --follow --device /dev/vda1 --ranges /backing/vda1.changes &
echo $! >/tmp/agent.pid
sleep 1
snvctl backup /dev/vda1 --backing /backing/tcow --track -- $d/full.sh {snap} /backing/full.img
say $? "snvctl backup runs the full copy and exits with its status"
say "$(cat /tmp/full.status 2>/dev/null || echo none)" "the full image equals its snapshot"
sleep 2
snvctl backup /dev/vda1 --backing /backing/tcow --track -- $d/incr.sh {snap} /backing/full.img \
	/backing/vda1.changes /backing/incr.img
say $? "snvctl backup runs the incremental and exits with its status"
say "$(cat /tmp/incr.status 2>/dev/null || echo none)" \
	"the incremental from the full image and the agent's ranges equals the second snapshot"
say "$(cat /tmp/inplace.status 2>/dev/null || echo none)" \
	"the same ranges applied in place to the full image make it equal the second snapshot"
snvctl backup /dev/vda1 --backing /backing/tcow -- $d/e2image.sh {snap} /backing/e2.img
say $? "snvctl backup runs e2image -ra and exits with its status"
say "$(cat /tmp/e2image.status 2>/dev/null || echo none)" \
	"the e2image is clean and its files are the snapshot's"
kill "$writer"
wait "$writer" 2>/dev/null
# The kernel's note of a slow timer interrupt says only that the emulated
# machine was starved by its host.
dmesg -r | grep -v 'hrtimer: interrupt took' >/tmp/klog
! grep -E 'denying open|failed to get|^<[0-4]>' /tmp/klog
say $? "start, backup and stop leave no refusal and no warning in the kernel log"
e2fsck -fn /backing/incr.img >/tmp/fsck.incr 2>&1
say $? "e2fsck -fn finds the incremental image clean"
rm -f /backing/full.img /backing/incr.img /backing/e2.img
"$d/examples.sh"
fails=$((fails + $?))
exit $fails
