#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# snvctl backup's program for the incremental: SNAP BASE RANGES OUT. The
# second snapshot is up, so the agent is stopped now and writes its ranges.
# Also applies them in place to a copy of BASE (status in a file of its own).
pid=$(cat /tmp/agent.pid)
kill -TERM "$pid"
i=0
while [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && [ $i -lt 100 ]; do
	sleep 0.1
	i=$((i + 1))
done
[ -s "$3" ] || { echo "e2e: tools: the agent wrote no ranges"; echo 1 >/tmp/incr.status; exit 1; }
snvctl incremental "$1" "$2" "$3" "$4" && cmp "$1" "$4"
s=$?
# The same list applied to a copy of the base itself.
cp "$2" "$4.inplace" && snvctl incremental --in-place "$1" "$4.inplace" "$3" && cmp "$1" "$4.inplace"
echo $? >/tmp/inplace.status
rm -f "$4.inplace"
echo $s >/tmp/incr.status
exit $s
