#!/usr/bin/env bash
# Configures and builds the simulated-kernel build (module, simulated kernel,
# tests, benchmarks, demo) in build/ (or $SNV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev
build=${SNV_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SNV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
