#!/usr/bin/env bash
# The main job: runs the module in the simulated kernel and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
build=${SNV_BUILD_DIR:-build}
"$build/tools/snv-demo" "$@"
