#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Turns the benchmark guest's serial log (stdin) into a Markdown table of
# IOPS per run and setup, with ratios: ours, device-mapper's persistent and
# transient snapshots to raw; tracked to untracked writes of ours.
# A guest line is "perf: SETUP.JOB;" and fio's terse (version 3) line, in
# which field 8 is the read IOPS and field 49 the write IOPS. A run made
# several times counts with the median of its IOPS.
set -euo pipefail
awk -F';' '
  /^perf: [a-z]+\.[a-z0-9_]+;3;/ {
    split(substr($1, 7), k, ".")
    n = ++runs[k[1], k[2]]
    got[k[1], k[2], n] = (k[2] ~ /^w/) ? $50 : $9
    last = k[1] "." k[2]; last_mib = $48 / 1024; last_s = $51 / 1000
  }
  # The wait before the next run is how long the I/O thread still took to
  # store the copies of ours.w1m_first: its store rate is the data of the run
  # over the run and that wait.
  /^perf: settle;/ {
    if (last == "ours.w1m_first") {
      n = ++runs["store", "w1m_first"]
      got["store", "w1m_first", n] = sprintf("%.0f", last_mib / (last_s + $3))
    }
    last = ""
  }
  function median(s, j,    n, i, m, t, v) {
    n = runs[s, j]
    for (i = 1; i <= n; i++) v[i] = got[s, j, i] + 0
    for (i = 2; i <= n; i++)
      for (m = i; m > 1 && v[m - 1] > v[m]; m--) { t = v[m]; v[m] = v[m - 1]; v[m - 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : int((v[n / 2] + v[n / 2 + 1]) / 2)
  }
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
    if (("store", "w1m_first") in runs)
      printf "Ours, 1 MiB first writes: the I/O thread stored their copies at %s MiB/s (median; the data of the run over its time and the time it took after the run to store what was left).\n\n", median("store", "w1m_first")
    print "Reads: raw is the origin disk read in the same region with no snapshot. dm-P, dm-T: device-mapper snapshot-origin and snapshot, persistent and transient exception store, 4 KiB chunks, on the same disks."
  }'
