#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The benchmark guest's profile mode: snvctl backup runs this with the
# snapshot device while it holds the session. Each fio run of the list is
# made under "perf record" (all CPUs, call graphs) and printed as its IOPS
# and its hottest symbols, self and with children, per task name, as
# "profile: RUN; ..." lines. Regions of its own: first writes from 64 and
# 640 MiB on (the 1 MiB ones copied, then read), untouched blocks at 1856
# MiB (read from the origin first, for the ratio of the two).
#   profile.sh SNAPDEV
snap=$1
M=1048576
echo 0 >/proc/sys/kernel/kptr_restrict
echo -1 >/proc/sys/kernel/perf_event_paranoid

# run NAME DEVICE RW BS OFFSET_MIB [fio options...]
run() {
	name=$1 dev=$2 rw=$3 bs=$4 off=$5
	shift 5
	perf record -a -g -o "/tmp/$name.data" -- fio --name="$name" --filename="$dev" --direct=1 \
		--ioengine=libaio --iodepth=16 --rw="$rw" --bs="$bs" --offset=$((off * M)) --size=$((64 * M)) \
		--randrepeat=1 --randseed=20261222 --runtime=3 "$@" --output-format=terse --terse-version=3 \
		2>/dev/null | awk -F';' -v n="$name" '{ print "profile: " n "; read IOPS " $8 ", write IOPS " $49 }'
	perf report -i "/tmp/$name.data" --stdio --no-children --sort comm,sym -g none 2>/dev/null |
		grep '%' | head -n 25 | sed "s/^/profile: $name; self /"
	perf report -i "/tmp/$name.data" --stdio --children --sort comm,sym -g none 2>/dev/null |
		grep '%' | grep -v '\[\.\] 0x' | head -n 90 | sed "s/^/profile: $name; children /"
	rm -f "/tmp/$name.data"
}

run w4k_first /dev/vda randwrite 4k 64
run w1m_first /dev/vda write 1m 640
run w1m_rewrite /dev/vda write 1m 640 --time_based
run r4k_origin /dev/vda randread 4k 1856 --time_based
run r4k_untouched "$snap" randread 4k 1856 --time_based
run r1m_untouched "$snap" read 1m 1856 --time_based
run r1m_copied "$snap" read 1m 640 --time_based
