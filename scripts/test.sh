#!/usr/bin/env bash
# Builds ysend and runs every test: the Windows build (when MinGW-w64 and Wine
# are there), the native build with all suites, including the Windows
# program's under Wine, the Debian package and the Windows zip (built and
# checked by scripts/package.sh), then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end tests with
# ysend under valgrind, and a short run of each fuzz target (when clang has
# libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${YSEND_JOBS:-2}

# Each stage's heading says how long the run has taken so far, so that a
# CI log shows where the time goes.
started=$SECONDS
stage() {
    echo "== [$((SECONDS - started)) s] $*"
}

# Every ctest run goes through here, so that the script can end with the
# number of tests that ran in all.
tests_passed=0
tests_failed=0
run_ctest() {
    local log
    log=$(mktemp)
    local status=0
    ctest "$@" 2>&1 | tee "$log" || status=$?
    local summary
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    rm -f "$log"
    if [ -n "$summary" ]; then
        local failed total
        failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")
        total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
        tests_passed=$((tests_passed + total - failed))
        tests_failed=$((tests_failed + failed))
    fi
    return "$status"
}

# The Windows program, cross-built with MinGW-w64, is tested under Wine by the
# native build's wine suite; without the cross compiler or Wine that suite is
# left out.
windows_exe=
if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    stage "Windows build (MinGW-w64), tested under Wine below"
    cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DYSEND_TESTS=OFF
    cmake --build build-windows -j "$jobs"
    windows_exe=$PWD/build-windows/ysend.exe
else
    stage "Windows build skipped: no MinGW-w64 cross compiler or no Wine"
fi

stage "native build and all tests"
cmake -S . -B build -G Ninja -DYSEND_WINDOWS_EXE="$windows_exe"
cmake --build build -j "$jobs"
run_ctest --test-dir build --output-on-failure -j "$jobs"

stage "packages, built and checked"
bash scripts/package.sh

stage "demo without a terminal: ends once the simulated device has booted"
YSEND_DEMO_SECONDS=60 bash scripts/demo.sh </dev/null

stage "benchmark, quick mode (the figures: bench/README.md)"
bash bench/run.sh --quick

stage "unit tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DYSEND_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs" --target unit_tests
run_ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

stage "end-to-end tests with ysend under valgrind (memcheck)"
# Every ysend the tests start runs under memcheck (the test support library
# puts YSEND_WRAPPER in front of it). Most of them are stopped by a signal,
# so the exit code cannot tell; errors are read from the XML logs instead.
# Leaks are not looked for: the file image is kept for good by design.
if command -v valgrind >/dev/null; then
    valgrind_logs=$(mktemp -d)
    YSEND_WRAPPER="valgrind -q --leak-check=no --error-exitcode=99 --xml=yes
        --xml-file=$valgrind_logs/ysend.%p.xml --log-file=$valgrind_logs/ysend.%p.log" \
        run_ctest --test-dir build --output-on-failure -j "$jobs" -L e2e
    if ! compgen -G "$valgrind_logs/*.xml" >/dev/null; then
        echo "valgrind: no logs, so ysend did not run under it"
        exit 1
    fi
    if grep -l "<error>" "$valgrind_logs"/*.xml >"$valgrind_logs/failed"; then
        while read -r log; do
            echo "-- $log"
            sed -n '/<error>/,/<\/error>/p' "$log" | grep -E '<(kind|what|fn|file|line)>' | head -n 40
        done <"$valgrind_logs/failed"
        echo "valgrind: memory errors in ysend; the logs are in $valgrind_logs"
        exit 1
    fi
    rm -rf "$valgrind_logs"
else
    stage "skipped: no valgrind"
fi

stage "fuzz targets, ${YSEND_FUZZ_SECONDS:-20} s each"
# Longer runs by hand: fuzz/run.sh [seconds].
if command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
    bash fuzz/run.sh "${YSEND_FUZZ_SECONDS:-20}"
else
    stage "skipped: no clang with libFuzzer"
fi

stage "all stages passed"
echo "tests: $tests_passed passed, $tests_failed failed"
