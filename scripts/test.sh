#!/usr/bin/env bash
# Builds ysend and runs every test: the Windows build (when MinGW-w64 and Wine
# are there), the native build with all suites, including the Windows
# program's under Wine, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${YSEND_JOBS:-2}

# The Windows program, cross-built with MinGW-w64, is tested under Wine by the
# native build's wine suite; without the cross compiler or Wine that suite is
# left out.
windows_exe=
if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    echo "== Windows build (MinGW-w64), tested under Wine below"
    cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DYSEND_TESTS=OFF
    cmake --build build-windows -j "$jobs"
    windows_exe=$PWD/build-windows/ysend.exe
else
    echo "== Windows build skipped: no MinGW-w64 cross compiler or no Wine"
fi

echo "== native build and all tests"
cmake -S . -B build -G Ninja -DYSEND_WINDOWS_EXE="$windows_exe"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== demo without a terminal: ends once the simulated device has booted"
YSEND_DEMO_SECONDS=60 bash scripts/demo.sh </dev/null

echo "== benchmark, quick mode (the figures: bench/README.md)"
bash bench/run.sh --quick

echo "== unit tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DYSEND_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
