#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# snvctl backup's program for a file-system-aware image: SNAP IMAGE. e2image
# copies the blocks ext4 uses; the image must be a clean file system whose
# files are the snapshot's. The status also goes to a file.
s=0
e2image -ra "$1" "$2" || s=1
e2fsck -fn "$2" >/tmp/fsck.e2image 2>&1 || { cat /tmp/fsck.e2image; s=2; }
for f in /data/f0 /data/f3 /data/f6 /data/sub/deep /toolwriter; do
	a=$(debugfs -R "cat $f" "$1" 2>/dev/null | md5sum)
	b=$(debugfs -R "cat $f" "$2" 2>/dev/null | md5sum)
	[ "$a" != "$(printf '' | md5sum)" ] || { echo "e2e: $f is empty or missing in the snapshot"; s=3; }
	[ "$a" = "$b" ] || { echo "e2e: $f differs between the snapshot and its e2image"; s=3; }
done
echo $s >/tmp/e2image.status
exit $s
