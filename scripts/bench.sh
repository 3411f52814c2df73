#!/usr/bin/env bash
# Runs the simulated-kernel benchmarks (ns per operation).
set -euo pipefail
cd "$(dirname "$0")/.."
SNV_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release" SNV_BUILD_DIR=${SNV_BUILD_DIR:-build-bench} bash scripts/build.sh >/dev/null
"${SNV_BUILD_DIR:-build-bench}/bench/snv_bench" "$@"
