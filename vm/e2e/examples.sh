#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Every example of the README and the manual pages (an indented block after
# a line "<!-- example -->") run as written, one after the other, while a
# writer changes the partition: /dev/sda1 is a node of the guest's
# /dev/vda1, /backup and /var/tmp lie on the backing disk. Each must exit
# 0 and leave no session; the images they made must be clean file
# systems; and the kernel log must hold no refusal and nothing at warning
# level or above. Prints "e2e: ok|FAIL examples: ..." lines; exits with the
# number of failures.
d=/e2e
fails=0
say() {
	if [ "$1" = 0 ]; then echo "e2e: ok   examples: $2"; else echo "e2e: FAIL examples: $2"; fails=$((fails + 1)); fi
}

IFS=: read -r ma mi </sys/class/block/vda1/dev
mknod /dev/sda1 b "$ma" "$mi"
mkdir -p /backing/backup /backing/tmp /var
ln -s /backing/backup /backup
rm -rf /var/tmp
ln -s /backing/tmp /var/tmp

mkdir -p /tmp/ex
n=0
for doc in "$d"/docs/*.md; do
	awk -v out="/tmp/ex/$(basename "$doc" .md)" '
		/^<!-- example -->$/ { n++; want = 1; inblk = 0; next }
		want && /^    / { inblk = 1; sub(/^    /, ""); print > (out "." n ".sh"); next }
		want && inblk && /^$/ { print "" > (out "." n ".sh"); next }
		want && inblk { want = 0 }
	' "$doc"
done

(
	i=0
	while :; do
		dd if=/dev/urandom of=/mnt/vda1/exwriter bs=4k count=4 seek=$((i % 64)) conv=notrunc 2>/dev/null
		i=$((i + 1))
		sleep 0.05
	done
) &
writer=$!
dmesg -c >/dev/null
: >/tmp/klog
for ex in /tmp/ex/*.sh; do
	n=$((n + 1))
	name=$(basename "$ex" .sh)
	dmesg -r -c >>/tmp/klog
	echo "e2e: ----- $name:"
	sed 's/^/e2e: | /' "$ex"
	timeout 180 sh -c "set -e; . $ex; wait" >/tmp/ex.out 2>&1
	s=$?
	sed 's/^/e2e: > /' /tmp/ex.out | head -n 40
	say $s "$name runs as written"
	[ "$(snvctl list --json)" = "[]" ]
	say $? "$name leaves no session"
	# An example that ends its change-tracking agent leaves the partition
	# tracked with nobody draining its records, so the module marks the
	# writer's next write there missed and says so, as it must. That write
	# is made here, at once, and its message set apart from the log of
	# this example alone.
	if grep -q 'cdp-agent --follow' "$ex"; then
		sync
		dmesg -r -c | grep -v 'record_change Error!' >>/tmp/klog
	fi
done
kill "$writer"
wait "$writer" 2>/dev/null
[ "$n" -ge 4 ]
say $? "$n examples found in the README and the manual pages"

gzip -dc /backup/full.img.gz >/backup/gz.img
for img in full e2 gz dd sda1; do
	e2fsck -fn "/backup/$img.img" >/tmp/fsck.ex 2>&1
	s=$?
	[ $s = 0 ] || cat /tmp/fsck.ex
	say $s "e2fsck -fn finds /backup/$img.img clean"
done
rm -f /backup/*.img /backup/*.gz

# The kernel's note of a slow timer interrupt says only that the emulated
# machine was starved by its host.
dmesg -r >>/tmp/klog
sed -i '/hrtimer: interrupt took/d' /tmp/klog
refusals=$(grep -E 'denying open|failed to get' /tmp/klog)
[ -z "$refusals" ] || echo "$refusals"
say "$([ -z "$refusals" ] && echo 0 || echo 1)" "no refusal and no failed open in the kernel log"
warnings=$(grep -E '^<[0-4]>' /tmp/klog)
[ -z "$warnings" ] || echo "$warnings"
say "$([ -z "$warnings" ] && echo 0 || echo 1)" "nothing at warning level or above in the kernel log"
exit $fails
