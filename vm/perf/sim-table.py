#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
# Turns snv_bench's CSV (argument) into Markdown tables: the request path
# in ns per 4096-byte operation with ratios to no session, change recording
# per write, drain throughput, the I/O thread's throughput, and the block
# maps' operations.
import csv
import sys

rows = {}
with open(sys.argv[1]) as f:
    lines = f.readlines()
start = next(i for i, l in enumerate(lines) if l.startswith("name,"))
for r in csv.DictReader(lines[start:]):
    if r.get("error_occurred") == "true":
        continue
    rows[r["name"].replace("/real_time", "")] = r


def ns(name):
    r = rows.get(name)
    return float(r["real_time"]) if r else None


def fmt(v, pattern="{:.0f}"):
    return "-" if v is None else pattern.format(v)


def ratio(a, b):
    return "-" if a is None or b is None or a == 0 else "{:.2f}".format(b / a)


print("| 4096-byte origin operation | no session (ns) | snapshot (ns) | no session / snapshot | tracked snapshot (ns) | no session / tracked |")
print("| --- | ---: | ---: | ---: | ---: | ---: |")
for op, what in (("read", "read"), ("rewrite", "write to a copied block"), ("first_write", "first write (copy)")):
    base, snap, tr = (ns("BM_cow_request_%s/%d" % (op, i)) for i in range(3))
    print("| %s | %s | %s | %s | %s | %s |" % (what, fmt(base), fmt(snap), ratio(snap, base), fmt(tr), ratio(tr, base)))
print()
for op, what in (("rewrite", "write to a copied block"), ("first_write", "first write")):
    snap, tr = ns("BM_cow_request_%s/1" % op), ns("BM_cow_request_%s/2" % op)
    if snap and tr:
        print("- record_change per %s: %+.0f ns (%+.1f%% of the untracked write)" % (what, tr - snap, 100 * (tr - snap) / snap))
d = rows.get("BM_drain_records")
if d:
    print("- drain through GetChangedRecordsV2: %.2f M records/s" % (float(d["items_per_second"]) / 1e6))
print()
print("| I/O thread, snapshot reads of copied blocks | origin, no session (MiB/s) | snapshot (MiB/s) | snapshot / origin |")
print("| --- | ---: | ---: | ---: |")
for size, what in ((4096, "4 KiB"), (1 << 20, "1 MiB")):
    o, s = (rows.get("BM_iothread_snapshot_read/%d/%d" % (i, size)) for i in range(2))
    ob = float(o["bytes_per_second"]) / 2**20 if o else None
    sb = float(s["bytes_per_second"]) / 2**20 if s else None
    print("| %s reads | %s | %s | %s |" % (what, fmt(ob), fmt(sb), ratio(ob, sb) if ob and sb else "-"))
print()
print("| block maps | ns per operation |")
print("| --- | ---: |")
for name, r in rows.items():
    if name.startswith(("BM_spbm", "BM_extent", "BM_ext", "BM_init")):
        print("| %s | %s |" % (name[3:], fmt(float(r["real_time"]), "{:.1f}")))
