#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The benchmark guest's profile mode: snvctl backup runs this with the
# snapshot device while it holds the session. Each fio run of the list is
# made under "perf record" (all CPUs, call graphs) and printed as its IOPS
# and its hottest symbols, self and with children, per task name, as
# "profile: RUN; ..." lines. Regions of its own: first writes from 64 and
# 640 MiB on (the 1 MiB ones copied, then read by 1 MiB and at random by
# 4 KiB), untouched blocks at 1856 MiB (read from the origin first, for
# the ratio of the two). Then two more first-write runs, from 1920 and
# 2432 MiB, under the block layer's tracepoints instead: where a first
# write's time goes (see stages below).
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
run r4k_copied "$snap" randread 4k 640 --time_based

# stages NAME RW BS OFFSET_MIB SIZE_MIB: first writes to the origin under
# the block layer's tracepoints, printed as the mean time of each stage of
# a write that needed a copy, matched by the sector it starts at: from the
# write's submission to its copy read's, the copy read waiting for the
# device and served by it, from the copy read's end until the write is
# issued (the wait for its resubmission), and the write served. A bio is
# traced when first submitted, so a resubmission shows only as its issue.
stages() {
	name=$1 rw=$2 bs=$3 off=$4 size=$5
	sync
	echo 3 >/proc/sys/vm/drop_caches
	perf record -a -e block:block_bio_queue -e block:block_rq_issue -e block:block_rq_complete \
		-o /tmp/stages.data -- fio --name="$name" --filename=/dev/vda --direct=1 --ioengine=libaio \
		--iodepth=16 --rw="$rw" --bs="$bs" --offset=$((off * M)) --size=$((size * M)) \
		--randrepeat=1 --randseed=20261222 --runtime=3 --output-format=terse --terse-version=3 \
		2>/dev/null | awk -F';' -v n="$name" '{ print "profile: " n "; write IOPS " $49 }'
	# Lines: TIME: EVENT: DEV RWBS [BYTES ()] SECTOR + SECTORS [COMM];
	# block_rq_complete has "()" and no byte count.
	perf script -i /tmp/stages.data -F time,event,trace 2>/dev/null | awk -v n="$name" \
		-v dev="$(tr : , </sys/block/vda/dev)" '
		$3 != dev { next }
		{
			t = $1; sub(":", "", t); t *= 1e6
			ev = $2; k = ($2 ~ /issue/) ? $7 : ($2 ~ /complete/) ? $6 : $5
		}
		$4 ~ /W/ && ev ~ /bio_queue/ && !(k in wq) { wq[k] = t }
		$4 ~ /W/ && ev ~ /issue/ { wi[k] = t }
		$4 ~ /W/ && ev ~ /complete/ { wc[k] = t }
		$4 ~ /R/ && ev ~ /bio_queue/ && !(k in rq) { rq[k] = t }
		$4 ~ /R/ && ev ~ /issue/ && !(k in ri) { ri[k] = t }
		$4 ~ /R/ && ev ~ /complete/ && !(k in rc) { rc[k] = t }
		END {
			for (k in wc) {
				if (!(k in wq) || !(k in rq) || !(k in ri) || !(k in rc) || !(k in wi))
					continue
				c++; a += rq[k] - wq[k]; b += ri[k] - rq[k]; d += rc[k] - ri[k]
				e += wi[k] - rc[k]; f += wc[k] - wi[k]
			}
			if (!c) { print "profile: " n "; stages: no write with a copy read"; exit }
			printf "profile: %s; stages of %d writes, mean us: submitted to copy read submitted %.0f;" \
				" copy read queued %.0f, served %.0f; copy read in to write issued %.0f;" \
				" write served %.0f; in all %.0f\n", n, c, a / c, b / c, d / c, e / c, f / c,
				(a + b + d + e + f) / c
		}'
	rm -f /tmp/stages.data
}

stages w4k_first_stages randwrite 4k 1920 512
stages w1m_first_stages write 1m 2432 768
