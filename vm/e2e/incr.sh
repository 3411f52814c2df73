#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# snvctl backup's program for the incremental: SNAP BASE RANGES OUT. The
# second snapshot is up, so the agent is stopped now and writes its ranges.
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
echo $s >/tmp/incr.status
exit $s
