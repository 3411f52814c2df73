#!/usr/bin/env bash
# Builds everything and runs every test: the simulated-kernel suites, the
# freestanding build check, the VM tests in each prepared kernel, and the
# sanitizer and fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The VM tests run side by side under CTest, once per kernel: prepare the
# kernels and install what the tests need first, so that two of them never
# race for the package manager on a new machine. Debian's 6.1 and 6.12 are
# prepared here; the debug 6.1 only by scripts/kernels.sh debug (in
# scripts/reliability.sh full), and its tests run wherever it is prepared.
bash scripts/kernels.sh packaged
# shellcheck source=kernel-env.sh
source scripts/kernel-env.sh
for kernel in $(bash scripts/kernels.sh list); do
  SNV_KERNEL=$kernel snv_find_kernel
  snv_need_kbuild_tools
done
snv_need qemu-system-x86 busybox-static cpio gcc libc6-dev e2fsprogs xfsprogs kmod xz-utils zstd
# The packages and lintian (deb_lintian); the format check (format).
snv_need dpkg-dev pandoc lintian binutils clang-format
bash scripts/build.sh
build=${SNV_BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
# The whole suite under ASan+UBSan, the concurrent suites under TSan and a
# bounded fuzz run of the ioctl entry (scripts/reliability.sh ci);
# SNV_SKIP_SANITIZERS=1 leaves them out for a quick local run.
if [ "${SNV_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/reliability.sh ci
fi
