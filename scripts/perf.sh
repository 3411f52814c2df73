#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The benchmark command.
#   scripts/perf.sh sim    the simulated-kernel benchmarks (snv_bench), as a
#                          table of ns per operation and ratios, then the
#                          scale table below
#   scripts/perf.sh scale  how start, stop and drain grow (snv_scale): start
#                          time and memory against the origin's size (sparse
#                          simulated disks up to 64 TiB), stop time against
#                          the data copied, drain rate against tracked
#                          sessions; about a minute
#   scripts/perf.sh vm     fio in Debian's 6.1 kernel under QEMU on two raw
#                          virtio disks: the raw disk, our snapshot and
#                          device-mapper's snapshot targets, as a table of
#                          IOPS and ratios to raw, the backing file
#                          system's own sequential write rate, and a table
#                          of the goals the ratios are held to
#   scripts/perf.sh profile  the same guest, our snapshot only: a few of the
#                          fio runs under perf, each printed with its IOPS and
#                          hottest symbols (nothing is written to the docs)
# Each mode prints its tables and writes them into docs/performance.md
# between its markers, with the date and the machine, leaving the prose
# around it.
# SNV_PERF_DIR: build directory (default build-perf); SNV_PERF_RT: seconds
# per fio run (default 3); SNV_PERF_REPS: times each fio run is made, the
# tables taking the median (default 5); SNV_PERF_MIN_TIME: seconds per
# benchmark (0.2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
out=${SNV_PERF_DIR:-$root/build-perf}
doc=$root/docs/performance.md

machine() {
  echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -sr)"
}

# put_section NAME FILE: FILE's text replaces what stands between NAME's
# markers in docs/performance.md (appended with its markers if absent).
put_section() {
  local begin="<!-- perf:$1:begin -->" end="<!-- perf:$1:end -->"
  [ -f "$doc" ] || printf '# Performance\n' >"$doc"
  if ! grep -qF "$begin" "$doc"; then
    printf '\n%s\n%s\n' "$begin" "$end" >>"$doc"
  fi
  awk -v b="$begin" -v e="$end" -v f="$2" '
    $0 == b { print; while ((getline l < f) > 0) print l; skip = 1; next }
    $0 == e { skip = 0 }
    !skip { print }' "$doc" >"$doc.tmp"
  mv "$doc.tmp" "$doc"
}

build() {
  bash "$root/scripts/deps.sh" build-essential cmake pkg-config libgtest-dev libgmock-dev googletest \
    libbenchmark-dev libcli11-dev nlohmann-json3-dev >&2
  cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$out" -j"$(nproc)" --target "$@" >/dev/null
}

run_sim() {
  build snv_bench
  local csv=$out/sim.csv table=$out/sim.md
  "$out/bench/snv_bench" --benchmark_min_time="${SNV_PERF_MIN_TIME:-0.2}" --benchmark_format=csv >"$csv" 2>"$out/sim.err"
  {
    echo "Simulated kernel, $(date -u '+%Y-%m-%d %H:%M UTC'), $(machine)."
    echo
    python3 "$root/vm/perf/sim-table.py" "$csv"
  } >"$table"
  cat "$table"
  put_section sim "$table"
}

run_scale() {
  build snv_scale
  local json=$out/scale.json table=$out/scale.md
  # The host's allocator keeps freed blocks of up to 64 MiB for reuse, as
  # the kernel's page allocator hands out memory that is mapped already:
  # otherwise each block-map table of a few MiB would be mapped afresh and
  # the start timed with the host's page faults. Repetitions interleaved at
  # random, so that a change in the host's load meets every run alike.
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456 \
    SNV_SIM_QUIET=1 "$out/bench/snv_scale" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json >"$json" 2>"$out/scale.err"
  {
    echo "Simulated kernel, $(date -u '+%Y-%m-%d %H:%M UTC'), $(machine); sparse origin disks; each figure the median of five repetitions, interleaved at random."
    echo
    python3 "$root/vm/perf/scale-table.py" "$json"
  } >"$table"
  cat "$table"
  put_section scale "$table"
}

# run_vm [profile]
run_vm() {
  local mode=${1:-}
  # shellcheck source=kernel-env.sh
  source "$root/scripts/kernel-env.sh"
  snv_find_kernel
  snv_need qemu-system-x86 busybox-static cpio e2fsprogs fio dmsetup linux-perf
  build snvctl
  mkdir -p "$out"
  local ko vm=$out/vm log status=0 start reps=${SNV_PERF_REPS:-5}
  ko=$(bash "$root/scripts/build-kmod.sh" "$out/kmod")
  rm -rf "$vm"
  mkdir -p "$vm"
  bash "$root/vm/perf/build.sh" "$vm/images" "$vm/rootfs" "$out/tools" "$ko" "$reps"
  (cd "$vm/rootfs" && find . -print0 | cpio --null -o -H newc --quiet) >"$vm/initramfs.cpio"
  log=$vm/serial.log
  start=$(date +%s)
  # The host's page cache bypassed (cache=none): the guest's direct I/O
  # reaches the image files as it would a disk, the same for every setup.
  # The guest keeps time with the TSC: the kernel finds it unsynchronized
  # under emulation and falls back to the HPET, each read of which leaves
  # the emulated CPU; fio and the block layer read the clock for every
  # request, and those reads took a quarter of fio's samples.
  timeout $((900 * reps)) qemu-system-x86_64 -accel tcg -smp 2 -m 1024 -no-reboot -nodefaults -display none \
    -monitor none -serial "file:$log" -kernel "$SNV_KIMAGE" -initrd "$vm/initramfs.cpio" \
    -drive "file=$vm/images/origin.img,if=none,id=origin,format=raw,cache=none,aio=threads" \
    -device virtio-blk-pci,drive=origin \
    -drive "file=$vm/images/store.img,if=none,id=store,format=raw,cache=none,aio=threads" \
    -device virtio-blk-pci,drive=store \
    -append "console=ttyS0 panic=-1 tsc=reliable clocksource=tsc perf_rt=${SNV_PERF_RT:-3} perf_reps=$reps${mode:+ perf_mode=$mode}" </dev/null || status=$?
  echo "perf: guest ran $(($(date +%s) - start)) s, qemu exit $status" >&2
  grep -a '^perf: FAIL' "$log" >&2 || true
  local verdict
  verdict=$(grep -a 'SNV-PERF:' "$log" | tail -n 1 | tr -d '\r' || true)
  if [ "$verdict" != "SNV-PERF: DONE" ]; then
    echo "perf: guest verdict: ${verdict:-none}; serial log: $log" >&2
    exit 1
  fi
  if [ "$mode" = profile ]; then
    tr -d '\r' <"$log" | grep '^profile: '
    return
  fi
  local table=$out/vm.md
  {
    echo "VM, $(date -u '+%Y-%m-%d %H:%M UTC'): Debian's $SNV_KVER under QEMU $(qemu-system-x86_64 --version |
      grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1) (TCG, 2 vCPUs, 1 GiB), fio $(fio --version | sed 's/^fio-//')," \
      "${SNV_PERF_RT:-3} s per run, the median of $reps, iodepth 16 unless a row says otherwise; host: $(machine). Guest CPU:$(grep -a '^perf: cpu;' "$log" | cut -d';' -f2 | tr -d '\r')."
    echo
    tr -d '\r' <"$log" | bash "$root/vm/perf/vm-table.sh"
  } >"$table"
  cat "$table"
  put_section vm "$table"
}

case $mode in
sim)
  run_sim
  run_scale
  ;;
scale) run_scale ;;
vm) run_vm ;;
profile) run_vm profile ;;
*)
  echo "usage: scripts/perf.sh sim|scale|vm|profile" >&2
  exit 2
  ;;
esac
