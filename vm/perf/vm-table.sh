#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Turns the benchmark guest's serial log (stdin) into a Markdown table of
# IOPS per run and setup, with ratios: ours, device-mapper's persistent and
# transient snapshots to raw; tracked to untracked writes of ours; the I/O
# thread's store rate against the backing file system's own sequential
# write rate (disk.w1m_backing), our copied reads against its read rate
# (disk.r1m_backing), our 4 KiB first writes and copied reads against its
# 4 KiB rates (disk.w4k_backing, disk.r4k_backing); and the goals the
# ratios are held to.
# A guest line is "perf: SETUP.JOB;" and fio's terse (version 3) line, in
# which field 8 is the read IOPS and field 49 the write IOPS (7 and 48 the
# bandwidths in KiB/s, which disk's 1 MiB rows use). A run made
# several times counts with the median of its IOPS.
set -euo pipefail
awk -F';' '
  /^perf: [a-z]+\.[a-z0-9_]+;3;/ {
    split(substr($1, 7), k, ".")
    n = ++runs[k[1], k[2]]
    if (k[1] == "disk" && k[2] !~ /4k/)
      got[k[1], k[2], n] = ((k[2] ~ /^r/) ? $8 : $49) / 1024
    else
      got[k[1], k[2], n] = (k[2] ~ /^w/) ? $50 : $9
    last = k[1] "." k[2]; last_mib = $48 / 1024; last_s = $51 / 1000
  }
  # The wait before the next run tells how long the I/O thread still took to
  # store the copies of ours.w1m_first (BUSY, else the whole wait): its
  # store rate over time is the data of the run over the run and that time.
  # Copies come no faster than the first writes make them, so that rate is
  # bound by theirs; the rate while storing is the backing disk'"'"'s sectors
  # written over its busy time, from the run'"'"'s start to the end of the wait.
  /^perf: settle;/ {
    if (last == "ours.w1m_first") {
      n = ++runs["store", "w1m_first"]
      got["store", "w1m_first", n] = sprintf("%.0f", last_mib / (last_s + ($4 != "" ? $4 : $3)))
    }
    last = ""
  }
  /^perf: store;ours\.w1m_first;/ {
    n = ++runs["busy", "w1m_first"]
    got["busy", "w1m_first", n] = ($4 > 0) ? sprintf("%.0f", $3 * 512 / 1048576 / ($4 / 1000)) : 0
  }
  function median(s, j,    n, i, m, t, v) {
    n = runs[s, j]
    for (i = 1; i <= n; i++) v[i] = got[s, j, i] + 0
    for (i = 2; i <= n; i++)
      for (m = i; m > 1 && v[m - 1] > v[m]; m--) { t = v[m]; v[m] = v[m - 1]; v[m - 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : int((v[n / 2] + v[n / 2 + 1]) / 2)
  }
  # One goal row: the measured figure, the goal, met or not.
  function goal(what, m, g) {
    printf "| %s | %s | %s | %s |\n", what, m, g, (m == "-" || g == "-") ? "-" : (m + 0 >= g + 0) ? "met" : "missed"
  }
  function scaled(x, f) { return (x == "-") ? "-" : sprintf("%.2f", x * f) }
  function cell(s, j) { return ((s, j) in runs) ? median(s, j) : "-" }
  function ratio(a, b) {
    return (a == "-" || b == "-" || b == 0) ? "-" : sprintf("%.2f", a / b)
  }
  END {
    n = split("w4k_first w4k_first_qd1 w1m_first w4k_rewrite w1m_rewrite r4k_untouched r1m_untouched r4k_copied r1m_copied", jobs, " ")
    what["w4k_first"] = "4 KiB random first writes (need a copy)"
    what["w4k_first_qd1"] = "4 KiB random first writes, iodepth 1"
    what["w1m_first"] = "1 MiB sequential first writes"
    what["w4k_rewrite"] = "4 KiB random rewrites of copied blocks"
    what["w1m_rewrite"] = "1 MiB sequential rewrites of copied blocks"
    what["r4k_untouched"] = "4 KiB random snapshot reads, untouched blocks"
    what["r1m_untouched"] = "1 MiB sequential snapshot reads, untouched blocks"
    what["r4k_copied"] = "4 KiB random snapshot reads, copied blocks"
    what["r1m_copied"] = "1 MiB sequential snapshot reads, copied blocks"
    print "| run | raw IOPS | ours IOPS | ours/raw | tracked IOPS | tracked/ours | dm-P IOPS | dm-P/raw | dm-T IOPS | dm-T/raw | ours/dm-P |"
    print "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (i = 1; i <= n; i++) {
      j = jobs[i]
      r = cell("raw", j); o = cell("ours", j); t = cell("track", j); p = cell("dmp", j); q = cell("dmt", j)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", what[j], r, o, ratio(o, r), t, ratio(t, o), p, ratio(p, r), q, ratio(q, r), ratio(o, p)
    }
    print ""
    print "Snapshot reads against origin reads made just before each of them in the same setup:"
    print ""
    print "| run | ours: origin IOPS | snapshot IOPS | snapshot/origin | dm-P: origin IOPS | snapshot IOPS | snapshot/origin | dm-T: origin IOPS | snapshot IOPS | snapshot/origin |"
    print "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (i = 1; i <= n; i++) {
      j = jobs[i]
      if (j !~ /^r/) continue
      printf "| %s |", what[j]
      split("ours dmp dmt", setups, " ")
      for (m = 1; m <= 3; m++) {
        o = cell(setups[m], "o_" j); v = cell(setups[m], j)
        printf " %s | %s | %s |", o, v, ratio(v, o)
      }
      printf "\n"
    }
    print ""
    store = cell("store", "w1m_first"); busy = cell("busy", "w1m_first"); disk = cell("disk", "w1m_backing")
    if (store != "-")
      printf "Ours, 1 MiB first writes: the I/O thread stored their copies at %s MiB/s over time (median; the data of the run over its time and the time it took after the run to store what was left: no faster than the first writes made copies), and at %s MiB/s while it stored (the backing disk'"'"'s writes over the time it was busy).\n\n", store, busy
    if (disk != "-")
      printf "The backing file system on its own (fio, 1 MiB sequential direct writes of a new 384 MiB file on it, same guest, same run): %.0f MiB/s; the store rate while storing is %s of it, over time %s.\n\n", disk, ratio(busy, disk), ratio(store, disk)
    rdisk = cell("disk", "r1m_backing"); copied = cell("ours", "r1m_copied")
    if (rdisk != "-")
      printf "Read back the same way (1 MiB sequential direct reads of that file), the backing file system gives %.0f MiB/s; our 1 MiB snapshot reads of copied blocks, which read our backing file there, come to %s of it.\n\n", rdisk, ratio(copied, rdisk)
    w4k = cell("disk", "w4k_backing"); r4k = cell("disk", "r4k_backing")
    if (w4k != "-")
      printf "4 KiB random direct writes into a new preallocated 128 MiB file on the backing file system (its extents unwritten, as our slots are once zeroed): %s IOPS. Each of our 4 KiB first writes stores one such write; they come to %s of it, and dm-T'"'"'s, which store to a raw partition, to %s.\n\n", w4k, ratio(cell("ours", "w4k_first"), w4k), ratio(cell("dmt", "w4k_first"), w4k)
    if (r4k != "-")
      printf "4 KiB random direct reads of the file read back above: %s IOPS; our 4 KiB snapshot reads of copied blocks, which read our backing file there, come to %s of it.\n\n", r4k, ratio(cell("ours", "r4k_copied"), r4k)
    print "Goals, from the medians above:"
    print ""
    print "| what | measured | goal | met |"
    print "| --- | ---: | ---: | --- |"
    o = cell("ours", "w1m_first"); r = cell("raw", "w1m_first"); q = cell("dmt", "w1m_first")
    goal("1 MiB sequential first writes, ours/raw at or above dm-T/raw", ratio(o, r), ratio(q, r))
    o = cell("ours", "w4k_first"); r = cell("raw", "w4k_first"); q = cell("dmt", "w4k_first")
    goal("4 KiB random first writes, ours/raw at or above 1.2 x dm-T/raw", ratio(o, r), scaled(ratio(q, r), 1.2))
    goal("4 KiB untouched snapshot reads, snapshot/origin alongside", ratio(cell("ours", "r4k_untouched"), cell("ours", "o_r4k_untouched")), "0.97")
    goal("1 MiB copied snapshot reads, snapshot/origin alongside", ratio(cell("ours", "r1m_copied"), cell("ours", "o_r1m_copied")), "0.80")
    goal("4 KiB copied snapshot reads, snapshot/origin at or above dm-P'"'"'s", ratio(cell("ours", "r4k_copied"), cell("ours", "o_r4k_copied")), ratio(cell("dmp", "r4k_copied"), cell("dmp", "o_r4k_copied")))
    goal("I/O thread store rate while storing / backing file system'"'"'s sequential write rate", ratio(busy, disk), "0.80")
    print ""
    print "Reads: raw is the origin disk read in the same region with no snapshot. dm-P, dm-T: device-mapper snapshot-origin and snapshot, persistent and transient exception store, 4 KiB chunks, on the same disks."
  }'
