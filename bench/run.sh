#!/usr/bin/env bash
# ysend's speed and appetite, measured against devsim on a pseudo-terminal:
#   - a 1 MiB image sent over a line throttled to 115200 and to 921600 baud,
#     and over the bare pseudo-terminal: time, throughput, the share of the
#     line's limit reached, ysend's CPU time and its peak resident memory;
#   - ysend's CPU use over 10 s of monitor mode with a silent device, and
#     over 10 s of a halt (the file is missing after the port opened);
#   - ysend and sb against devsim --like-uboot, which stays silent after the
#     header's ACK as U-Boot's loady does, though it takes block 1 at once.
# Usage: bash bench/run.sh [--quick]   (quick: a 64 KiB image, 2 s periods)
# Run it on an otherwise idle machine; bench/README.md has the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

image_kib=1024
idle_seconds=10
if [ "${1:-}" = --quick ]; then
    image_kib=64
    idle_seconds=2
elif [ $# -gt 0 ]; then
    echo "usage: bash bench/run.sh [--quick]" >&2
    exit 2
fi
image_bytes=$((image_kib * 1024))

# The sender's completion line as GBK bytes (ysend runs under LC_ALL=C).
done_gbk=$'\xb7\xa2\xcb\xcd\xb7\xbd\xa3\xba\xb7\xa2\xcb\xcd\xcd\xea\xb3\xc9'

work=$(mktemp -d "${TMPDIR:-/tmp}/ysend-bench.XXXXXX")
pids=()
cleanup() {
    # Only the processes started here, by their ids.
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bash scripts/build-tools.sh
ysend=$PWD/build/ysend
devsim=$PWD/build/devsim

# CPU time (user and system) of a live process in nanoseconds, and its peak
# resident set in KiB (what wait4 reports as ru_maxrss).
cpu_ns() { read -r ns _ <"/proc/$1/schedstat" && echo "$ns"; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# wait_for FILE TEXT SECONDS PID: 0 once FILE holds TEXT; 1 when the time is
# up or the process PID has gone.
wait_for() {
    local deadline=$((SECONDS + $3))
    until LC_ALL=C grep -qF -- "$2" "$1" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$4" 2>/dev/null; then
            return 1
        fi
        sleep 0.02
    done
}

# start_devsim DIR ARGS...: devsim on a fresh pty; sets port and devsim_pid.
start_devsim() {
    local dir=$1
    shift
    "$devsim" --output "$dir/received.bin" --boot-log "" --c-interval-ms 100 "$@" \
        >"$dir/devsim.out" 2>&1 &
    devsim_pid=$!
    pids+=("$devsim_pid")
    wait_for "$dir/devsim.out" "devsim: port " 5 "$devsim_pid" || {
        cat "$dir/devsim.out"
        return 1
    }
    port=$(sed -n 's/^devsim: port //p' "$dir/devsim.out")
}

# start_ysend DIR BAUD FILE: ysend in DIR with a Config.ini; sets ysend_pid.
start_ysend() {
    printf '[Com]\r\nPort=%s\r\nBaud=%s\r\n[FileName]\r\nfileName=%s\r\n' "$port" "$2" "$3" \
        >"$1/Config.ini"
    (cd "$1" && LC_ALL=C exec "$ysend" </dev/null >ysend.out 2>&1) &
    ysend_pid=$!
    pids+=("$ysend_pid")
}

stop() {
    kill "$@" 2>/dev/null || true
    wait "$@" 2>/dev/null || true
}

# idle_cpu NAME PID: ysend's CPU time over idle_seconds of doing nothing useful.
idle_cpu() {
    local before after
    before=$(cpu_ns "$2")
    sleep "$idle_seconds"
    after=$(cpu_ns "$2")
    awk -v name="$1" -v ns=$((after - before)) -v s="$idle_seconds" 'BEGIN {
        printf "%-32s CPU %.4f s in %d s (%.3f%% of one core)\n", name, ns / 1e9, s,
               ns / 1e9 / s * 100 }'
}

# transfer NAME BAUD: sends the image over a line of BAUD (0: unthrottled)
# and prints one row. With "idle" as third argument, also measures monitor
# mode afterwards, the device being silent.
transfer() {
    local name=$1 baud=$2 dir="$work/baud-$2"
    mkdir -p "$dir"
    head -c "$image_bytes" /dev/urandom >"$dir/image.bin"
    local throttle=()
    [ "$baud" -gt 0 ] && throttle=(--baud "$baud")
    start_devsim "$dir" --expect "$dir/image.bin" --log "$dir/trace.log" "${throttle[@]}"
    # A line of 115200 baud moves 11.5 kB/s: allow twice the time, and more.
    local limit_seconds=$((image_bytes / 5000 + 30))
    local started=$EPOCHREALTIME
    start_ysend "$dir" "$((baud > 0 ? baud : 115200))" image.bin
    if ! wait_for "$dir/ysend.out" "$done_gbk" "$limit_seconds" "$ysend_pid"; then
        echo "$name: no completion within $limit_seconds s" >&2
        tr -d '\r' <"$dir/ysend.out" | tail -5 >&2
        return 1
    fi
    local finished=$EPOCHREALTIME cpu rss
    cpu=$(cpu_ns "$ysend_pid")
    rss=$(peak_rss_kib "$ysend_pid")
    # The device's trace times the transfer proper: from the header it
    # accepted to the end-of-batch header, the end-of-file handshake included.
    local transfer_seconds
    transfer_seconds=$(awk '/: header: name/ { start = $2 + 0 }
        /: end-of-batch header$/ { end = $2 + 0 }
        END { printf "%.3f", end - start }' "$dir/trace.log")
    awk -v name="$name" -v bytes="$image_bytes" -v baud="$baud" -v t0="$started" \
        -v t1="$finished" -v s="$transfer_seconds" -v ns="$cpu" -v rss="$rss" 'BEGIN {
        rate = bytes / s / 1024
        printf "%-12s %6.2f %8.2f %8.1f", name, t1 - t0, s, rate
        if (baud > 0) {
            limit = baud / 10 * 1024 / 1029 / 1024
            printf " %8.1f %7.1f%%", limit, rate / limit * 100
        } else {
            printf " %8s %8s", "-", "-"
        }
        printf " %7.3f %8d\n", ns / 1e9, rss
    }'
    if [ "${3:-}" = idle ]; then
        sleep 0.5
        idle_result=$(idle_cpu "monitor mode, silent device:" "$ysend_pid")
    fi
    stop "$ysend_pid" "$devsim_pid"
    if ! grep -q "^devsim: result ok" "$dir/devsim.out"; then
        echo "$name: the device did not get the image intact:" >&2
        cat "$dir/devsim.out" >&2
        return 1
    fi
}

# like_uboot: a 64 KiB image sent by ysend and by sb (when lrzsz is there)
# to devsim --like-uboot on the bare pseudo-terminal; prints one line with
# both transfer times (the device's header to the end of the batch).
like_uboot() {
    local sender times=()
    for sender in ysend sb; do
        local dir="$work/like-uboot-$sender"
        mkdir -p "$dir"
        if [ "$sender" = sb ] && ! command -v sb >/dev/null; then
            times+=("-")
            continue
        fi
        head -c 65536 /dev/urandom >"$dir/image.bin"
        # U-Boot asks every 4.75 s; the bench's usual 100 ms would hide that.
        start_devsim "$dir" --expect "$dir/image.bin" --log "$dir/trace.log" --like-uboot \
            --c-interval-ms 4750
        local sender_pid
        if [ "$sender" = ysend ]; then
            start_ysend "$dir" 115200 image.bin
            sender_pid=$ysend_pid
        else
            (cd "$dir" && exec sb --ymodem --1k image.bin <"$port" >"$port" 2>sb.err) &
            sender_pid=$!
            pids+=("$sender_pid")
        fi
        if ! wait_for "$dir/devsim.out" "devsim: result" 60 "$devsim_pid" ||
            ! grep -q "^devsim: result ok" "$dir/devsim.out"; then
            echo "like U-Boot, $sender: the device did not get the image intact:" >&2
            cat "$dir/devsim.out" >&2
            return 1
        fi
        times+=("$(awk '/: header: name/ { start = $2 + 0 }
            /: end-of-batch header$/ { end = $2 + 0 }
            END { printf "%.2f s", end - start }' "$dir/trace.log")")
        stop "$sender_pid" "$devsim_pid"
    done
    printf "%-32s ysend %s, sb %s (64 KiB, header to end of batch)\n" \
        "device silent after header ACK:" "${times[0]}" "${times[1]}"
}

halt() {
    local dir="$work/halt"
    mkdir -p "$dir"
    start_devsim "$dir"
    start_ysend "$dir" 115200 missing.bin
    wait_for "$dir/ysend.out" "Fail to open source file" 10 "$ysend_pid" || {
        echo "halt: ysend did not report the missing file" >&2
        return 1
    }
    sleep 0.5
    idle_cpu "halt (file missing):" "$ysend_pid"
    stop "$ysend_pid" "$devsim_pid"
}

echo "ysend benchmark: $image_kib KiB of random bytes, idle periods of $idle_seconds s"
echo "run: ysend's start to its completion line; transfer: the device's header to end of"
echo "batch; KiB/s over the transfer; line limit: baud / 10 * 1024 / 1029 bytes a second;"
echo "CPU: ysend's user and system time for the run; RSS: ysend's peak resident memory."
echo
printf "%-12s %6s %8s %8s %8s %8s %7s %8s\n" line "run s" "transfer" "KiB/s" "limit" \
    "of limit" "CPU s" "RSS KiB"
transfer "115200 baud" 115200
transfer "921600 baud" 921600
idle_result=
transfer unthrottled 0 idle
echo
echo "$idle_result"
halt
like_uboot
