#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while.
#
#   fuzz/run.sh [seconds per target] [target...]
#
# Seconds default to 300. New inputs go to a scratch corpus (kept under
# $YSEND_FUZZ_WORK, or a fresh temporary folder that is removed afterwards);
# the committed seeds in fuzz/corpus/<target> are only read. A crash leaves
# its input as crash-<hash> in the current folder and ends the run with an
# error. The last status line of each target (exec count, cov:, ft:) is
# printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ini_lookup_fuzzer ini_update_fuzzer ymodem_sender_fuzzer zmodem_sender_fuzzer
                                      telnet_codec_fuzzer command_line_fuzzer kermit_packet_fuzzer
                                      json_line_fuzzer)
build=${YSEND_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DYSEND_FUZZ=ON -DYSEND_TESTS=OFF >/dev/null
cmake --build "$build" -j "${YSEND_JOBS:-2}" --target "${targets[@]}"

work=${YSEND_FUZZ_WORK:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

summary=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    echo "== $target for ${seconds} s"
    log="$work/$target.log"
    if ! "$build/$target" -max_total_time="$seconds" -print_final_stats=1 \
            "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "$target: FAILED (crash input saved in $PWD)"
        exit 1
    fi
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$target: $executions runs; last status: $status")
done
printf '%s\n' "${summary[@]}"
