#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The benchmark's fio runs, each printed as "perf: SETUP.JOB;TERSE-LINE".
#   jobs.sh all                 every setup in turn (the guest's init)
#   jobs.sh ours TAG SNAPDEV    our snapshot's runs; snvctl backup runs this
#                               with the snapshot device while it holds the
#                               session
# The origin disk /dev/vda holds a 64 MiB file system at its start, mounted
# for the raw and our runs (the module snapshots mounted devices only) and
# unmounted for device-mapper's (which opens the disk exclusively). Past it
# the disk is cut into regions so that every run meets blocks in the state
# it measures. Every run is made REPS times in a row (perf_reps on the
# kernel's command line, 5 by default; the table takes the median); a
# first-write run gets a region of its own each time, so the regions follow
# one another from 64 MiB on:
#   A   4 KiB random first writes, REPS x 128M
#   A1  4 KiB random first writes, one at a time (iodepth 1), REPS x 64M
#   B   1 MiB sequential first writes, REPS x 384M
#   C   64M written once in full first (copied), then rewritten and read
#       through the snapshot as copied blocks
#   D   192M never written: reads of untouched blocks
# vm/perf/build.sh sizes the disk for them. Before our runs, fio writes a
# file sequentially on the file system of our backing file (disk.w1m_backing),
# the rate the I/O thread's storing is measured against, then reads it
# (disk.r1m_backing, and 4 KiB at random: disk.r4k_backing), what our reads
# of copied blocks come from; and writes 4 KiB at random into a new
# preallocated file there (disk.w4k_backing), what storing each copy of a
# 4 KiB first write costs that file system.
M=1048576
reps=$(sed -n 's/.*perf_reps=\([0-9]*\).*/\1/p' /proc/cmdline)
reps=${reps:-5}
REPS=$(seq 0 $((reps - 1)))
A=64
A1=$((A + reps * 128))
B=$((A1 + reps * 64))
C="$(((B + reps * 384) * M)) $((64 * M))"
D="$(((B + reps * 384 + 64) * M)) $((192 * M))"
rt=$(sed -n 's/.*perf_rt=\([0-9]*\).*/\1/p' /proc/cmdline)
rt=${rt:-3}
fails=0

# uptime_cs: the time since boot in centiseconds.
uptime_cs() {
	awk '{ split($1, t, "."); print t[1] * 100 + t[2] }' /proc/uptime
}

# activity: the module's I/O threads' CPU ticks and the backing disk's
# sectors written and requests in flight, as one line that changes while
# either works.
activity() {
	cat /proc/[0-9]*/task/[0-9]*/stat 2>/dev/null |
		awk '$2 ~ /^\(snv_io/ { s += $14 + $15 } END { printf "%d ", s + 0 }'
	awk '{ print $7, $9 }' /sys/block/vdb/stat
}

# settle NAME: waits (at most 300 s) until the module's I/O threads and the
# backing disk have done nothing for a second, writes dirty pages out and
# drops the page cache, so that a run neither shares the machine with the
# storing of an earlier run's copies nor meets its cached pages. Prints
# "perf: settle;NAME;SECONDS;BUSY": the whole wait, and the seconds until
# the threads and the disk last did anything (what the storing of the run
# before still took). For the run before, it also prints "perf: store;RUN;
# SECTORS;MS": the backing disk's sectors written and milliseconds busy
# from that run's start to here, and fails a first-write run of a snapshot
# whose store took less than the data the run wrote.
settle() {
	t0=$(uptime_cs)
	last=$t0
	prev=
	while :; do
		cur=$(activity)
		now=$(uptime_cs)
		if [ "$cur" != "$prev" ] || [ "${cur##* }" != 0 ]; then
			prev=$cur
			last=$now
		fi
		[ $((now - last)) -ge 100 ] || [ $((now - t0)) -ge 30000 ] && break
		sleep 0.2
	done
	if [ -n "${run_disk:-}" ]; then
		set -- "$1" "$run_name" $run_disk $(awk '{ print $7, $10 }' /sys/block/vdb/stat)
		echo "perf: store;$2;$(($5 - $3));$(($6 - $4))"
		# A snapshot keeps every block a first write overwrote (fio writes
		# each block of a region once per run): a store smaller than the
		# data written means a setup that does not copy what it must.
		if [ -n "${run_copies:-}" ] && [ $(($5 - $3)) -lt $((run_copies * 2)) ]; then
			echo "perf: FAIL $2 stored $(($5 - $3)) sectors for $run_copies KiB written first"
			fails=$((fails + 1))
		fi
	fi
	sync
	echo 3 >/proc/sys/vm/drop_caches
	busy=$((last - t0))
	echo "perf: settle;$1;$(((now - t0) / 100));$((busy / 100)).$((busy / 10 % 10))"
}

# job NAME DEVICE RW BS OFFSET SIZE [fio options...]
job() {
	name=$1 dev=$2 rw=$3 bs=$4 off=$5 size=$6
	shift 6
	settle "$name"
	run_name=$name
	run_copies=
	run_disk=$(awk '{ print $7, $10 }' /sys/block/vdb/stat)
	if line=$(fio --name="$name" --filename="$dev" --direct=1 --ioengine=libaio --iodepth=16 \
		--rw="$rw" --bs="$bs" --offset="$off" --size="$size" --randrepeat=1 --randseed=20261222 \
		--runtime="$rt" "$@" --output-format=terse --terse-version=3 2>/tmp/fio.err); then
		echo "perf: $name;$line"
		case $name in
		raw.* | disk.*) ;;
		*_first | *_first_qd1 | *.fill_c) run_copies=$(echo "$line" | cut -d';' -f47) ;;
		esac
	else
		echo "perf: FAIL $name"
		cat /tmp/fio.err
		fails=$((fails + 1))
	fi
}

# repeated JOB-ARGUMENTS...: the same run REPS times in a row.
repeated() {
	for r in $REPS; do
		job "$@"
	done
}

# shellcheck disable=SC2086
# writes SETUP ORIGIN: first writes, the copy of region C, its rewrites.
writes() {
	for r in $REPS; do
		job "$1.w4k_first" "$2" randwrite 4k $(((A + r * 128) * M)) $((128 * M))
	done
	for r in $REPS; do
		job "$1.w4k_first_qd1" "$2" randwrite 4k $(((A1 + r * 64) * M)) $((64 * M)) --iodepth=1
	done
	for r in $REPS; do
		job "$1.w1m_first" "$2" write 1m $(((B + r * 384) * M)) $((384 * M))
	done
	job "$1.fill_c" "$2" write 1m $C --runtime=600
	repeated "$1.w4k_rewrite" "$2" randwrite 4k $C --time_based
	repeated "$1.w1m_rewrite" "$2" write 1m $C --time_based
}

# alternate NAME DEVICE ORIGIN JOB-ARGUMENTS...: REPS times in a row, the
# run on DEVICE, each time just after the same run on ORIGIN as
# "SETUP.o_JOB" (with ORIGIN empty, only the run on DEVICE).
alternate() {
	alt_name=$1 alt_dev=$2 alt_origin=$3
	shift 3
	for r in $REPS; do
		[ -z "$alt_origin" ] || job "${alt_name%%.*}.o_${alt_name#*.}" "$alt_origin" "$@"
		job "$alt_name" "$alt_dev" "$@"
	done
}

# shellcheck disable=SC2086
# reads SETUP DEVICE [ORIGIN]: untouched (D) and copied (C) blocks, each
# run alternating with the same run on the snapshot's origin.
reads() {
	alternate "$1.r4k_untouched" "$2" "${3:-}" randread 4k $D --time_based
	alternate "$1.r1m_untouched" "$2" "${3:-}" read 1m $D --time_based
	alternate "$1.r4k_copied" "$2" "${3:-}" randread 4k $C --time_based
	alternate "$1.r1m_copied" "$2" "${3:-}" read 1m $C --time_based
}

# dm MODE(P|N): snapshot-origin over /dev/vda, snapshot with 4 KiB chunks
# whose exceptions go to /dev/vdb2.
dm() {
	tag=$([ "$1" = P ] && echo dmp || echo dmt)
	dd if=/dev/zero of=/dev/vdb2 bs=1M count=4 2>/dev/null
	sz=$(blockdev --getsz /dev/vda)
	# The origin splits writes at the smallest chunk of its snapshots, which
	# it looks up only when it resumes: created before its snapshot, it
	# would pass each write whole and copy only the chunk it starts in.
	dmsetup create perf-origin --table "0 $sz snapshot-origin /dev/vda" &&
		dmsetup create perf-snap --table "0 $sz snapshot /dev/vda /dev/vdb2 $1 8" &&
		dmsetup suspend perf-origin && dmsetup resume perf-origin &&
		dmsetup mknodes || {
		echo "perf: FAIL $tag dmsetup"
		fails=$((fails + 1))
		dmsetup remove_all
		return
	}
	writes "$tag" /dev/mapper/perf-origin
	reads "$tag" /dev/mapper/perf-snap /dev/mapper/perf-origin
	dmsetup status perf-snap | sed "s/^/perf: $tag.status;/"
	dmsetup remove perf-snap && dmsetup remove perf-origin || {
		echo "perf: FAIL $tag dmsetup remove"
		fails=$((fails + 1))
	}
}

case $1 in
ours)
	writes "$2" /dev/vda
	[ "$2" = ours ] && reads "$2" "$3" /dev/vda
	;;
all)
	mkdir -p /mnt/origin
	mount -t ext4 /dev/vda /mnt/origin || { echo "perf: FAIL mount /dev/vda"; exit 1; }
	writes raw /dev/vda
	reads raw /dev/vda
	# A new file each time, as the backing file is written where it grows.
	for r in $REPS; do
		rm -f /backing/fio-seq
		job disk.w1m_backing /backing/fio-seq write 1m 0 $((384 * M))
	done
	repeated disk.r1m_backing /backing/fio-seq read 1m 0 $((384 * M)) --time_based
	repeated disk.r4k_backing /backing/fio-seq randread 4k 0 $((384 * M)) --time_based
	# 4 KiB writes into unwritten extents, as a copy is stored into a slot
	# its zeroing left so: fio preallocates a new file before it writes.
	for r in $REPS; do
		rm -f /backing/fio-rand
		job disk.w4k_backing /backing/fio-rand randwrite 4k 0 $((128 * M)) --fallocate=native
	done
	rm -f /backing/fio-seq /backing/fio-rand /backing/cow*
	snvctl backup /dev/vda --backing /backing/cow -- /perf/jobs.sh ours ours '{snap}' ||
		{ echo "perf: FAIL ours: snvctl backup $?"; fails=$((fails + 1)); }
	rm -f /backing/cow*
	snvctl backup /dev/vda --backing /backing/cow --track -- /perf/jobs.sh ours track '{snap}' ||
		{ echo "perf: FAIL track: snvctl backup $?"; fails=$((fails + 1)); }
	rm -f /backing/cow*
	umount /mnt/origin
	dm P
	dm N
	;;
esac
exit $fails
