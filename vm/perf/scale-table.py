#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
# Turns snv_scale's JSON (argument) into Markdown tables: StartSN2's time
# and a session's memory against the origin's size, StopSN's time against
# the data copied, drain throughput against tracked sessions; each with a
# line on how the figure grows, fitted from the numbers.
import json
import statistics
import sys

# Each run's repetitions, in the order first seen; a figure is the median
# of a counter over them. A run with an error is left out.
reps = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration" or b.get("error_occurred"):
        continue
    reps.setdefault(b["run_name"], []).append(b)
runs = {}
for name, bs in reps.items():
    parts = name.split("/")
    args = tuple(int(p) for p in parts[1:] if p.isdigit())
    merged = dict(bs[0])
    for key, v in bs[0].items():
        if isinstance(v, float):
            merged[key] = statistics.median(b[key] for b in bs)
    runs.setdefault(parts[0], []).append((args, merged))
for series in runs.values():
    # By size; for the start, 4096-byte blocks first.
    series.sort(key=lambda r: (-r[0][1], r[0][0]) if len(r[0]) > 1 else r[0])


def size(gib):
    return "%d TiB" % (gib // 1024) if gib >= 1024 else "%d GiB" % gib


def growth(points, unit, per, what):
    """How y grows with x: constant when the first and last points lie
    within 1.5 times of each other (the spread given), else linear as fitted
    through them when the points between lie within a factor of 2 of that
    line."""
    ys = [y for _, y in points]
    (x0, y0), (x1, y1) = points[0], points[-1]
    if max(y0, y1) <= 1.5 * min(y0, y1):
        return "constant: %s to %s %s over the range" % (fmt(min(ys)), fmt(max(ys)), unit)
    slope = (y1 - y0) / (x1 - x0)
    off = [y / (y0 + slope * (x - x0)) for x, y in points[1:-1]]
    if all(0.5 <= r <= 2 for r in off):
        shape = "linear in %s" % what
    else:
        shape = "not linear in %s (a point between lies %.1f times off the line)" % (
            what, max(max(off), 1 / min(off)))
    return "%s: %s %s plus %s %s per %s" % (shape, fmt(y0), unit, fmt(slope), unit, per)


def fmt(v):
    return "%.0f" % v if abs(v) >= 10 else "%.2g" % v


out = []
start = runs.get("BM_scale_start", [])
out.append("| origin | file-system block | StartSN2 (µs) | session memory (KiB) | memory / the row above |")
out.append("| --- | ---: | ---: | ---: | ---: |")
prev = None
started = []
for (gib, blk), b in start:
    if b.get("started"):
        kib = b["session_bytes"] / 1024
        rel = "%.1f" % (kib / prev) if prev and blk == 4096 else "-"
        out.append("| %s | %d | %.0f | %.1f | %s |" % (size(gib), blk, b["start_us"], kib, rel))
        if blk == 4096:
            prev = kib
            started.append((gib, b))
    else:
        out.append("| %s | %d | %s | - | - |" % (size(gib), blk, b.get("label", "start fails")))
out.append("")
if len(started) > 1:
    out.append("- StartSN2, 4096-byte blocks: " + growth([(g / 1024.0, b["start_us"]) for g, b in started], "µs", "TiB of origin", "the origin's size"))
    out.append("- session memory, 4096-byte blocks: " + growth([(g / 1024.0, b["session_bytes"] / 1024) for g, b in started], "KiB", "TiB of origin", "the origin's size"))
out.append("")

stop = runs.get("BM_scale_stop", [])
out.append("| data copied before the stop | StopSN (µs) | CPU time of the stopping task (µs) | session memory before the stop (KiB) |")
out.append("| ---: | ---: | ---: | ---: |")
for (mib,), b in stop:
    out.append("| %d MiB | %.0f | %.0f | %.1f |" % (mib, b["stop_us"], b["stop_cpu_us"], b["held_bytes"] / 1024))
out.append("")
if len(stop) > 1:
    pts = [(a[0] / 1024.0, b) for a, b in stop]
    out.append("- StopSN: " + growth([(x, b["stop_us"]) for x, b in pts], "µs", "GiB copied", "the data copied"))
    out.append("- its CPU time: " + growth([(x, b["stop_cpu_us"]) for x, b in pts], "µs", "GiB copied", "the data copied"))
    out.append("- session memory: " + growth([(x, b["held_bytes"] / 1024) for x, b in pts], "KiB", "GiB copied", "the data copied"))
out.append("")

drain = runs.get("BM_scale_drain", [])
out.append("| tracked sessions | drained records/s (M) | queue memory per record (bytes) |")
out.append("| ---: | ---: | ---: |")
for (n,), b in drain:
    out.append("| %d | %.2f | %.0f |" % (n, b["records_per_s"] / 1e6, b["bytes_per_record"]))
out.append("")
if len(drain) > 1:
    out.append("- drain: " + growth([(a[0], b["records_per_s"] / 1e6) for a, b in drain], "M records/s", "session", "the tracked sessions"))
print("\n".join(out))
