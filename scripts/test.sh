#!/usr/bin/env bash
# Builds everything and runs every test: the simulated-kernel suites, the
# freestanding build check, and the VM smoke test in a real kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${SNV_BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
