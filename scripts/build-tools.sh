#!/usr/bin/env bash
# Builds ysend and devsim in build/, quietly: the build's output is shown only
# when it fails. Used by the demo and the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { { [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja; } &&
    cmake --build build -j "${YSEND_JOBS:-2}" --target ysend devsim; } >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
