#!/usr/bin/env bash
# Builds everything and runs every test: the simulated-kernel suites, the
# freestanding build check, the VM smoke test in a real kernel, and the
# sanitizer and fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${SNV_BUILD_DIR:-build}
# The VM tests run side by side under CTest: install what they need first,
# so that two of them never race for the package manager on a new machine.
# shellcheck source=../platform/linux/kernel-env.sh
source platform/linux/kernel-env.sh
snv_find_kernel
snv_need_kbuild_tools
snv_need qemu-system-x86 busybox-static cpio gcc libc6-dev e2fsprogs
# The packages and lintian (deb_lintian).
snv_need dpkg-dev pandoc lintian binutils
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
# The whole suite under ASan+UBSan, the concurrent suites under TSan and a
# bounded fuzz run of the ioctl entry (scripts/reliability.sh ci);
# SNV_SKIP_SANITIZERS=1 leaves them out for a quick local run.
if [ "${SNV_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/reliability.sh ci
fi
