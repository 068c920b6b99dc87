#!/usr/bin/env bash
# ysend's speed and appetite, measured against devsim on a pseudo-terminal,
# beside the standard Unix sender `sb --ymodem --1k` (lrzsz) on the same
# lines in the same run:
#   - an image sent over a line throttled to 115200 and to 921600 baud
#     (1 MiB) and over the bare pseudo-terminal (16 MiB), three times by
#     ysend and three times by sb, taking turns: the median transfer time of
#     each, the share of the line's limit reached, the ratio of ysend's speed
#     to sb's, ysend's CPU time and its peak resident memory;
#   - ysend's CPU use over 10 s of monitor mode with a silent device, and
#     over 10 s of a halt (the file is missing after the port opened);
#   - ysend and sb against devsim --like-uboot, which stays silent after the
#     header's ACK as U-Boot's loady does, though it takes block 1 at once;
#   - network lines: ysend over a line throttled to 115200 and to 921600
#     baud, directly and through ser2net's RFC 2217 port (chardelay off, and
#     once with its default chardelay);
#   - a noisy line: ysend and sb against devsim --ber at 1e-5, 5e-5 and 1e-4
#     (115200 baud, 64 KiB, 20 seeded trials each, capped at 120 s): how
#     many trials delivered the image, and their median time;
#   - XMODEM: ysend --protocol xmodem-1k beside `sx -k` (lrzsz), both to
#     lrzsz's `rx -c` through linerelay, at 115200 baud (256 KiB) and
#     unthrottled (16 MiB), and ysend's YMODEM to `rb` on the same line; and
#     a batch of 10 files of 10 KiB to `rb` at 115200 baud, by ysend and by
#     `sb`;
#   - a U-Boot-like board: ysend --uboot against devsim --uboot at its
#     prompt, console at 115200 baud, 1 MiB: loady at the console's rate,
#     and with --uboot-baud 921600 and 3000000; the whole run, the dance and
#     the board's crc32 included, and its speed-up over the plain loady;
#   - Kermit: ysend --protocol kermit beside `gkermit -s`, both to
#     `gkermit -r` through linerelay at 115200 baud (256 KiB); and U-Boot
#     under QEMU (x86 board): loady, loadx, loadb and loads side by side
#     through --uboot for the same 16 KiB image, as ratios to loady.
# Usage: bash bench/run.sh [--quick | --noise | --network | --xmodem | --uboot | --zmodem | --kermit]
#   (quick: 64 KiB images (8 KiB for the U-Boot-like board, 32 KiB for
#   Kermit), one run of each sender, 2 s periods, no noise table, only the
#   unthrottled XMODEM row, of 64 KiB, no QEMU; noise: the noise table alone;
#   network: the network lines alone; xmodem: the XMODEM rows and the batch
#   alone; uboot: the U-Boot-like board alone; zmodem: the ZMODEM rows alone,
#   to rz beside sz, of which quick mode runs 64 KiB at 921600 and through
#   ser2net; kermit: the Kermit rows and U-Boot's four load commands alone)
# A missed target is reported, not failed; a transfer that does not complete
# or delivers a different image fails the script.
# Run it on an otherwise idle machine; bench/README.md has the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

line_kib=1024
bare_kib=16384
runs=3
idle_seconds=10
mode=full
if [ "${1:-}" = --quick ]; then
    mode=quick
    line_kib=64
    bare_kib=64
    runs=1
    idle_seconds=2
elif [ "${1:-}" = --noise ]; then
    mode=noise
elif [ "${1:-}" = --network ]; then
    mode=network
elif [ "${1:-}" = --xmodem ]; then
    mode=xmodem
elif [ "${1:-}" = --uboot ]; then
    mode=uboot
elif [ "${1:-}" = --zmodem ]; then
    mode=zmodem
elif [ "${1:-}" = --kermit ]; then
    mode=kermit
elif [ $# -gt 0 ]; then
    echo "usage: bash bench/run.sh [--quick | --noise | --network | --xmodem | --uboot | --zmodem | --kermit]" >&2
    exit 2
fi

# Texts are matched byte for byte.
export LC_ALL=C

# The sender's completion line, in either encoding ysend may print it with
# under LC_ALL=C: GBK (the Windows console's) or UTF-8.
done_gbk=$'\xb7\xa2\xcb\xcd\xb7\xbd\xa3\xba\xb7\xa2\xcb\xcd\xcd\xea\xb3\xc9'
done_utf8=$'\xe5\x8f\x91\xe9\x80\x81\xe6\x96\xb9\xef\xbc\x9a\xe5\x8f\x91\xe9\x80\x81\xe5\xae\x8c\xe6\x88\x90'

# Targets: ysend reaches this share of the line's limit at 115200 baud, and
# this ratio of sb's speed on every line; through U-Boot, --uboot-baud 921600
# is this many times as fast as loady at 115200 (the line is 8 times as fast).
target_share=97
target_ratio=0.97
target_uboot_speedup=7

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

if ! command -v sb >/dev/null; then
    echo "bench: sb is missing (Debian package lrzsz)" >&2
    exit 1
fi
bash scripts/build-tools.sh
cmake --build build --target linerelay >/dev/null
ysend=$PWD/build/ysend
devsim=$PWD/build/devsim
linerelay=$PWD/build/linerelay

# CPU time (user and system) of a live process in nanoseconds, and its peak
# resident set in KiB (what wait4 reports as ru_maxrss).
cpu_ns() { read -r ns _ <"/proc/$1/schedstat" && echo "$ns"; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# wait_for FILE TEXT SECONDS PID: 0 once FILE holds TEXT; 1 when the time is
# up or the process PID has gone.
wait_for() {
    local deadline=$((SECONDS + $3))
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$4" 2>/dev/null; then
            return 1
        fi
        sleep 0.02
    done
}

# A pause that starts no process: a read with a time-out on a FIFO that
# nobody writes to.
mkfifo "$work/nap"
exec {nap_fd}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

# wait_quietly FILE SECONDS PID TEXT...: like wait_for, for one of several
# texts, but only shell builtins run while it waits. It watches timed
# transfers: a grep and a sleep started 50 times a second take the CPU from
# the sender and the device often enough to slow a transfer on a busy
# machine, while sb's transfers are waited for without any.
wait_quietly() {
    local deadline=$((SECONDS + $2)) pid=$3 fd line= part text complete
    exec {fd}<"$1"
    shift 3
    for (( ; ; )); do
        # A read that reaches the end of the file returns the incomplete
        # line it found and fails; the rest of the line is added later.
        for (( ; ; )); do
            complete=1
            IFS= read -r -u "$fd" part || complete=0
            line+=$part
            for text in "$@"; do
                if [[ $line == *"$text"* ]]; then
                    exec {fd}<&-
                    return 0
                fi
            done
            [ "$complete" -eq 1 ] || break
            line=
        done
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
            exec {fd}<&-
            return 1
        fi
        nap 0.05
    done
}

# start_devsim DIR ARGS...: devsim on a fresh pty; sets port and devsim_pid.
start_devsim() {
    local dir=$1
    shift
    "$devsim" --output "$dir/received.bin" --boot-log "" "$@" >"$dir/devsim.out" 2>&1 &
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
    : >"$1/ysend.out"
    (cd "$1" && exec "$ysend" </dev/null >>ysend.out 2>&1) &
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

# transfer_seconds DIR: the transfer proper from the device's trace, from the
# header it accepted to the end-of-batch header, the end-of-file handshake
# included.
transfer_seconds() {
    awk '/: header: name/ { start = $2 + 0 }
        /: end-of-batch header$/ { end = $2 + 0 }
        END { printf "%.3f", end - start }' "$1/trace.log"
}

# device_got_image NAME DIR: 0 when devsim stored the image intact.
device_got_image() {
    if ! grep -q "^devsim: result ok" "$2/devsim.out"; then
        echo "$1: the device did not get the image intact:" >&2
        cat "$2/devsim.out" >&2
        return 1
    fi
}

# run_ysend NAME DIR BAUD [idle]: one transfer of DIR/image.bin by ysend;
# appends "transfer run-seconds cpu-ns rss-kib" to DIR/../ysend.runs. With
# "idle", also measures monitor mode afterwards, the device being silent.
run_ysend() {
    local name=$1 dir=$2 baud=$3
    local throttle=()
    [ "$baud" -gt 0 ] && throttle=(--baud "$baud")
    start_devsim "$dir" --c-interval-ms 100 --expect "$dir/image.bin" --log "$dir/trace.log" \
        "${throttle[@]}"
    local started=$EPOCHREALTIME
    start_ysend "$dir" "$((baud > 0 ? baud : 115200))" image.bin
    if ! wait_quietly "$dir/ysend.out" "$limit_seconds" "$ysend_pid" "$done_gbk" "$done_utf8"; then
        echo "$name: ysend did not complete within $limit_seconds s" >&2
        tr -d '\r' <"$dir/ysend.out" | tail -5 >&2
        return 1
    fi
    local finished=$EPOCHREALTIME cpu rss
    cpu=$(cpu_ns "$ysend_pid")
    rss=$(peak_rss_kib "$ysend_pid")
    wait_for "$dir/devsim.out" "devsim: result" 5 "$devsim_pid" || true
    if [ "${4:-}" = idle ]; then
        sleep 0.5
        idle_result=$(idle_cpu "monitor mode, silent device:" "$ysend_pid")
    fi
    stop "$ysend_pid" "$devsim_pid"
    device_got_image "$name, ysend" "$dir" || return 1
    rm -f "$dir/received.bin"
    echo "$(transfer_seconds "$dir") $(awk -v a="$started" -v b="$finished" \
        'BEGIN { printf "%.2f", b - a }') $cpu $rss" >>"$dir/../ysend.runs"
}

# run_sb NAME DIR BAUD: one transfer of DIR/image.bin by sb, which reads the
# receiver from its standard input and writes to its standard output;
# appends the transfer time to DIR/../sb.runs. sb does not drain what the
# port holds before it starts, and it answers every request waiting there
# with another header, which puts it out of step with the device: so its
# device asks only every 5 s, and sb finds a single request at its start.
# The interval only matters before the header, outside the timed transfer.
run_sb() {
    local name=$1 dir=$2 baud=$3
    local throttle=()
    [ "$baud" -gt 0 ] && throttle=(--baud "$baud")
    start_devsim "$dir" --c-interval-ms 5000 --expect "$dir/image.bin" --log "$dir/trace.log" \
        "${throttle[@]}"
    if ! (cd "$dir" && exec timeout "$limit_seconds" sb --ymodem --1k image.bin \
        <"$port" >"$port" 2>sb.err); then
        echo "$name: sb failed or did not complete within $limit_seconds s" >&2
        tr '\r' '\n' <"$dir/sb.err" | tail -5 >&2
        stop "$devsim_pid"
        return 1
    fi
    wait_for "$dir/devsim.out" "devsim: result" 5 "$devsim_pid" || true
    stop "$devsim_pid"
    device_got_image "$name, sb" "$dir" || return 1
    rm -f "$dir/received.bin"
    transfer_seconds "$dir" >>"$dir/../sb.runs"
    echo >>"$dir/../sb.runs"
}

# median FILE: the line of FILE with the median first field (the lower
# middle one for an even count).
median() {
    sort -n -k1,1 "$1" | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'
}

# compare NAME BAUD KIB [idle]: the same image over the same line, ysend and
# sb taking turns, runs times each; prints one row of medians. With "idle",
# measures monitor mode after ysend's last run.
compare() {
    local name=$1 baud=$2 kib=$3 row="$work/line-$2"
    mkdir -p "$row"
    head -c "$((kib * 1024))" /dev/urandom >"$row/image.bin"
    # A line of 115200 baud moves 11.5 kB/s: allow twice the time, and more.
    limit_seconds=$((kib * 1024 / 5000 + 30))
    local run idle
    for run in $(seq "$runs"); do
        idle=
        [ "$run" -eq "$runs" ] && idle=${4:-}
        mkdir -p "$row/ysend-$run" "$row/sb-$run"
        ln "$row/image.bin" "$row/ysend-$run/image.bin"
        ln "$row/image.bin" "$row/sb-$run/image.bin"
        run_ysend "$name" "$row/ysend-$run" "$baud" ${idle:+"$idle"}
        run_sb "$name" "$row/sb-$run" "$baud"
    done
    local ysend_median sb_median
    ysend_median=$(median "$row/ysend.runs")
    sb_median=$(median "$row/sb.runs")
    awk -v name="$name" -v kib="$kib" -v baud="$baud" -v ysend="$ysend_median" \
        -v sb="$sb_median" -v share="$target_share" -v ratio="$target_ratio" \
        -v misses="$work/misses" 'BEGIN {
        split(ysend, y, " ")
        # The trace counts milliseconds: a shorter transfer counts as one.
        if (y[1] < 0.001) y[1] = 0.001
        if (sb < 0.001) sb = 0.001
        bytes = kib * 1024
        rate = bytes / y[1] / 1024
        sb_rate = bytes / sb / 1024
        printf "%-12s %6d %6.2f %8.2f %8.1f", name, kib, y[2], y[1], rate
        if (baud > 0) {
            limit = baud / 10 * 1024 / 1029 / 1024
            printf " %7.1f%% %8.2f %7.1f%%", rate / limit * 100, sb, sb_rate / limit * 100
        } else {
            printf " %8s %8.2f %8s", "-", sb, "-"
        }
        printf " %8.3f %7.3f %8d\n", sb / y[1], y[3] / 1e9, y[4]
        if (baud == 115200 && rate / limit * 100 < share)
            printf "missed: at %s ysend reached %.1f%% of the line, not %d%%\n", name,
                   rate / limit * 100, share >> misses
        if (sb / y[1] < ratio)
            printf "missed: at %s ysend ran at %.3f times sb'"'"'s speed, not %.2f\n", name,
                   sb / y[1], ratio >> misses
    }'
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
    start_devsim "$dir" --c-interval-ms 100
    start_ysend "$dir" 115200 missing.bin
    wait_for "$dir/ysend.out" "Fail to open source file" 10 "$ysend_pid" || {
        echo "halt: ysend did not report the missing file" >&2
        return 1
    }
    sleep 0.5
    idle_cpu "halt (file missing):" "$ysend_pid"
    stop "$ysend_pid" "$devsim_pid"
}

# noise_trial DIR SENDER BER SEED: one transfer of DIR/../image.bin through a
# line that flips bits, capped at noise_cap seconds; writes "ok SECONDS" (the
# device's header to its end of batch) or "failed" to DIR/result. Every
# trial has its own device and folder, so that trials can run side by side.
noise_trial() {
    local dir=$1 sender=$2 ber=$3 seed=$4 port devsim_pid sender_pid
    mkdir -p "$dir"
    ln "$dir/../image.bin" "$dir/image.bin"
    # sb answers every request it finds waiting with another header: its
    # device asks every 5 s, as in the rows above.
    local interval=100
    [ "$sender" = sb ] && interval=5000
    "$devsim" --output "$dir/received.bin" --boot-log "" --expect "$dir/image.bin" \
        --log "$dir/trace.log" --baud 115200 --ber "$ber" --seed "$seed" \
        --c-interval-ms "$interval" --timeout-ms $((noise_cap * 1000)) --linger-ms 1000 \
        >"$dir/devsim.out" 2>&1 &
    devsim_pid=$!
    if ! wait_for "$dir/devsim.out" "devsim: port " 5 "$devsim_pid"; then
        echo failed >"$dir/result"
        return
    fi
    port=$(sed -n 's/^devsim: port //p' "$dir/devsim.out")
    if [ "$sender" = ysend ]; then
        (cd "$dir" && exec timeout "$noise_cap" "$ysend" -p "$port" -b 115200 -m 0 image.bin \
            </dev/null >ysend.out 2>&1) &
    else
        (cd "$dir" && exec timeout "$noise_cap" sb --ymodem --1k image.bin \
            <"$port" >"$port" 2>sb.err) &
    fi
    sender_pid=$!
    wait "$sender_pid" || true
    wait_for "$dir/devsim.out" "devsim: result" 5 "$devsim_pid" || true
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
    local seconds
    seconds=$(transfer_seconds "$dir")
    if grep -q "^devsim: result ok" "$dir/devsim.out" &&
        awk -v s="$seconds" -v cap="$noise_cap" 'BEGIN { exit !(s > 0 && s <= cap) }'; then
        echo "ok $seconds" >"$dir/result"
    else
        echo failed >"$dir/result"
    fi
    rm -f "$dir/received.bin"
}

# noise_table: ysend and sb through a line that flips bits; for each rate
# and sender, how many trials delivered the image intact within the cap, and
# the median time of those that did. The trials run noise_jobs at a time:
# the line is throttled, so they mostly wait.
noise_cap=120
noise_trials=${YSEND_NOISE_TRIALS:-20}
noise_jobs=${YSEND_NOISE_JOBS:-8}
noise_table() {
    local table="$work/noise" ber sender seed
    mkdir -p "$table"
    head -c 65536 /dev/urandom >"$table/image.bin"
    for ber in 1e-5 5e-5 1e-4; do
        for sender in ysend sb; do
            for seed in $(seq "$noise_trials"); do
                while [ "$(jobs -rp | wc -l)" -ge "$noise_jobs" ]; do
                    wait -n || true
                done
                noise_trial "$table/$ber-$sender-$seed" "$sender" "$ber" "$seed" &
            done
        done
    done
    wait
    echo "noisy line: 64 KiB at 115200 baud through devsim --ber, $noise_trials seeded trials"
    echo "per sender, each capped at $noise_cap s; s: the median of the delivered trials'"
    echo "times, the device's header to its end of batch (a clean line takes about 5.9 s)."
    echo
    printf "%-8s %16s %10s %16s %10s\n" "bit rate" "ysend delivered" "ysend s" \
        "sb delivered" "sb s"
    for ber in 1e-5 5e-5 1e-4; do
        local cells=()
        for sender in ysend sb; do
            cat "$table/$ber-$sender-"*/result | sort -k2,2n | awk -v trials="$noise_trials" '
                $1 == "ok" { times[++ok] = $2 }
                END {
                    median = ok == 0 ? "-" : sprintf("%.2f", times[int((ok + 1) / 2)])
                    printf "%d of %d %s\n", ok, trials, median
                }' >"$table/$ber-$sender.summary"
            cells+=("$(cut -d' ' -f1-3 "$table/$ber-$sender.summary")")
            cells+=("$(cut -d' ' -f4 "$table/$ber-$sender.summary")")
        done
        printf "%-8s %16s %10s %16s %10s\n" "$ber" "${cells[@]}"
        awk -v ber="$ber" -v misses="$work/misses" -v all="$noise_trials" '
            FNR == 1 && NR == 1 { ok = $1; time = $4 }
            FNR == 1 && NR == 2 { sb_time = $4 }
            END {
                need = ber == "1e-4" ? all - int(all / 20) : all
                if (ok < need)
                    printf "missed: at %s ysend delivered %d of %d, not %d\n", ber, ok, all,
                           need >> misses
                if (time != "-" && sb_time != "-" && time + 0 > sb_time + 0)
                    printf "missed: at %s ysend took %s s, sb %s s\n", ber, time, sb_time >> misses
            }' "$table/$ber-ysend.summary" "$table/$ber-sb.summary"
    done
}

# Network lines: the same throttled line reached directly and through
# ser2net's RFC 2217 port on 127.0.0.1, with chardelay off as README's
# "Boards on the network" advises, and once with ser2net's default chardelay
# for comparison. ser2net serves devsim's pty, whose rate devsim throttles.
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
network_kib=256
[ "$mode" = quick ] && network_kib=64

# listening PORT: 0 when something listens on 127.0.0.1:PORT.
listening() {
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    awk -v local="$hex" '$2 == local && $4 == "0A" { found = 1 } END { exit !found }' \
        /proc/net/tcp
}

# start_ser2net DIR DEVICE CHARDELAY: ser2net's RFC 2217 port in front of
# DEVICE on a free port of 127.0.0.1; sets ser2net_port and ser2net_pid.
start_ser2net() {
    local dir=$1 device=$2 chardelay=$3
    ser2net_port=$((20000 + RANDOM % 20000))
    while listening "$ser2net_port"; do
        ser2net_port=$((20000 + RANDOM % 20000))
    done
    {
        printf '%%YAML 1.1\n---\nconnection: &board\n'
        printf '  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n' "$ser2net_port"
        printf '  connector: serialdev(nouucplock=true),%s,115200n81,local\n' "$device"
        [ "$chardelay" = default ] || printf '  options:\n    chardelay: false\n'
    } >"$dir/ser2net.yaml"
    "$ser2net" -n -c "$dir/ser2net.yaml" >"$dir/ser2net.out" 2>&1 &
    ser2net_pid=$!
    pids+=("$ser2net_pid")
    local tries
    for tries in $(seq 250); do
        listening "$ser2net_port" && return 0
        kill -0 "$ser2net_pid" 2>/dev/null || break
        nap 0.02
    done
    echo "ser2net did not listen on $ser2net_port:" >&2
    cat "$dir/ser2net.out" >&2
    return 1
}

# run_network NAME DIR BAUD WAY: one transfer of DIR/image.bin by ysend over
# a line throttled to BAUD, directly or through ser2net (WAY: direct,
# rfc2217 or chardelay); appends the transfer time to DIR/../WAY.runs.
run_network() {
    local name=$1 dir=$2 baud=$3 way=$4
    start_devsim "$dir" --c-interval-ms 100 --expect "$dir/image.bin" --log "$dir/trace.log" \
        --baud "$baud" --link "$dir/port"
    if [ "$way" != direct ]; then
        start_ser2net "$dir" "$dir/port" "$([ "$way" = chardelay ] && echo default)" || return 1
        port=rfc2217://127.0.0.1:$ser2net_port
    fi
    start_ysend "$dir" "$baud" image.bin
    if ! wait_quietly "$dir/ysend.out" "$limit_seconds" "$ysend_pid" "$done_gbk" "$done_utf8"; then
        echo "$name, $way: ysend did not complete within $limit_seconds s" >&2
        tr -d '\r' <"$dir/ysend.out" | tail -5 >&2
        return 1
    fi
    wait_for "$dir/devsim.out" "devsim: result" 5 "$devsim_pid" || true
    stop "$ysend_pid" "$devsim_pid"
    [ "$way" = direct ] || stop "$ser2net_pid"
    device_got_image "$name, ysend $way" "$dir" || return 1
    rm -f "$dir/received.bin"
    transfer_seconds "$dir" >>"$dir/../$way.runs"
    echo >>"$dir/../$way.runs"
}

# network_line NAME BAUD: ysend over the line directly and through ser2net
# with chardelay off, taking turns, runs times each, and once with the
# default chardelay; prints one row of medians.
network_line() {
    local name=$1 baud=$2 row="$work/network-$2" run way
    mkdir -p "$row"
    head -c "$((network_kib * 1024))" /dev/urandom >"$row/image.bin"
    limit_seconds=$((network_kib * 1024 / 5000 + 30))
    for run in $(seq "$runs"); do
        for way in direct rfc2217; do
            mkdir -p "$row/$way-$run"
            ln "$row/image.bin" "$row/$way-$run/image.bin"
            run_network "$name" "$row/$way-$run" "$baud" "$way"
        done
    done
    mkdir -p "$row/chardelay-1"
    ln "$row/image.bin" "$row/chardelay-1/image.bin"
    run_network "$name" "$row/chardelay-1" "$baud" chardelay
    awk -v name="$name" -v kib="$network_kib" -v baud="$baud" -v ratio="$target_ratio" \
        -v direct="$(median "$row/direct.runs")" -v rfc="$(median "$row/rfc2217.runs")" \
        -v slow="$(median "$row/chardelay.runs")" -v misses="$work/misses" 'BEGIN {
        bytes = kib * 1024
        limit = baud / 10 * 1024 / 1029
        printf "%-12s %6d %8.2f %7.1f%% %8.2f %7.1f%% %8.3f %10.2f %8.3f\n", name, kib, direct,
               bytes / direct / limit * 100, rfc, bytes / rfc / limit * 100, direct / rfc, slow,
               direct / slow
        if (direct / rfc < ratio)
            printf "missed: at %s through ser2net ysend ran at %.3f times its direct speed, " \
                   "not %.2f\n", name, direct / rfc, ratio >> misses
    }'
}

network_lines() {
    if [ ! -x "$ser2net" ]; then
        echo "network lines skipped: no ser2net (Debian package ser2net)"
        return 0
    fi
    echo "network lines: ysend over the same throttled line directly and through ser2net's"
    echo "RFC 2217 port on 127.0.0.1 (chardelay: false), the median of $runs run(s) each, and"
    echo "once with ser2net's default chardelay; s: the device's header to end of batch."
    echo
    printf "%-12s %6s %8s %8s %8s %8s %8s %10s %8s\n" line KiB "direct s" "of limit" \
        "rfc2217 s" "of limit" "ratio" "chardelay s" "ratio"
    network_line "115200 baud" 115200
    network_line "921600 baud" 921600
}

# XMODEM rows: the real receivers of lrzsz on pipes behind linerelay, the
# cable, which throttles (or not) and logs what crosses it with the time it
# was delivered. Times come from that log: from the sender's first packet to
# the receiver's last ACK ("all"), and from data block 1 to the ACK of the
# last data block ("data", the blocks alone, the same for XMODEM-1K and
# YMODEM). rx answers the EOT only after about a second of silence, and rb
# each file's end after about two: the same for every sender.
xmodem_line_kib=256
xmodem_bare_kib=16384
if [ "$mode" = quick ]; then
    xmodem_bare_kib=64
fi
batch_files=10
batch_kib=10

# relay_times LOG: "all data" seconds, as above.
relay_times() {
    awk '$2 == "sender" && $3 == "wrote" && !started { start = $1; started = 1 }
        $2 == "sender" && $3 == "wrote" && $5 == "block" && $6 == "1" && !data { data = $1 }
        $2 == "sender" && $3 == "wrote" && $4 == "0x04" && !eot { eot = 1; data_end = ack }
        $2 == "sender" && $3 == "got" && $4 == "0x06" { ack = $1 }
        END { printf "%.3f %.3f\n", ack - start, data_end - data }' "$1"
}

# run_relay NAME DIR SENDER BAUD FILES...: one transfer of FILES (in DIR)
# through linerelay to the receiver that suits SENDER (ysend-xmodem and sx:
# rx -c; ysend and sb: rb), at BAUD (0: unthrottled); checks what arrived and
# appends relay_times to DIR/../SENDER.runs.
run_relay() {
    local name=$1 dir=$2 sender=$3 baud=$4
    shift 4
    local throttle=() receiver
    [ "$baud" -gt 0 ] && throttle=(--baud "$baud")
    case $sender in
    ysend-xmodem | sx) receiver=(rx -c "$1") ;;
    *) receiver=(rb --ymodem) ;;
    esac
    mkdir -p "$dir/in"
    (cd "$dir/in" && exec "$linerelay" "${throttle[@]}" --linger-ms 100 --log "$dir/relay.log"         -- "${receiver[@]}" >"$dir/relay.out" 2>&1) &
    local relay_pid=$!
    pids+=("$relay_pid")
    wait_for "$dir/relay.out" "linerelay: port " 5 "$relay_pid" || {
        cat "$dir/relay.out" >&2
        return 1
    }
    local port
    port=$(sed -n 's/^linerelay: port //p' "$dir/relay.out")
    local status=0
    case $sender in
    ysend-xmodem)
        (cd "$dir" && exec timeout "$limit_seconds" "$ysend" -p "$port" -b \
            "$((baud > 0 ? baud : 115200))" --protocol xmodem-1k -m 0 "$@" \
            </dev/null >sender.out 2>&1) || status=$?
        ;;
    ysend)
        (cd "$dir" && exec timeout "$limit_seconds" "$ysend" -p "$port" -b \
            "$((baud > 0 ? baud : 115200))" -m 0 "$@" </dev/null >sender.out 2>&1) || status=$?
        ;;
    sx)
        (cd "$dir" && exec timeout "$limit_seconds" sx -k "$@" <"$port" >"$port" \
            2>sender.out) || status=$?
        ;;
    sb)
        (cd "$dir" && exec timeout "$limit_seconds" sb --ymodem --1k "$@" <"$port" >"$port" \
            2>sender.out) || status=$?
        ;;
    esac
    wait_for "$dir/relay.out" "linerelay: end" 10 "$relay_pid" || true
    stop "$relay_pid"
    if [ "$status" -ne 0 ]; then
        echo "$name, $sender: exit status $status" >&2
        tr '\r' '\n' <"$dir/sender.out" | tail -5 >&2
        return 1
    fi
    # rx keeps the last block's padding; rb stores each file as it was.
    local file
    for file in "$@"; do
        if [ "$sender" = ysend-xmodem ] || [ "$sender" = sx ]; then
            if ! cmp -s -n "$(stat -c %s "$dir/$file")" "$dir/$file" "$dir/in/$file"; then
                echo "$name, $sender: rx did not get $file intact" >&2
                return 1
            fi
        elif ! cmp -s "$dir/$file" "$dir/in/$file"; then
            echo "$name, $sender: rb did not get $file intact" >&2
            return 1
        fi
    done
    relay_times "$dir/relay.log" >>"$dir/../$sender.runs"
}

# xmodem_row NAME BAUD KIB: ysend's XMODEM-1K and sx -k to rx, and at 115200
# baud ysend's YMODEM to rb, taking turns, runs times each; one row of
# medians.
xmodem_row() {
    local name=$1 baud=$2 kib=$3 row="$work/xmodem-$2" run sender senders=(ysend-xmodem sx)
    mkdir -p "$row"
    head -c "$((kib * 1024))" /dev/urandom >"$row/image.bin"
    limit_seconds=$((kib * 1024 / 5000 + 30))
    [ "$baud" -eq 115200 ] && senders+=(ysend)
    for run in $(seq "$runs"); do
        for sender in "${senders[@]}"; do
            mkdir -p "$row/$sender-$run"
            ln "$row/image.bin" "$row/$sender-$run/image.bin"
            run_relay "$name" "$row/$sender-$run" "$sender" "$baud" image.bin
        done
    done
    local ymodem="- -"
    [ "$baud" -eq 115200 ] && ymodem=$(median "$row/ysend.runs")
    awk -v name="$name" -v kib="$kib" -v baud="$baud" -v x="$(median "$row/ysend-xmodem.runs")" \
        -v sx="$(median "$row/sx.runs")" -v y="$ymodem" -v misses="$work/misses" 'BEGIN {
        split(x, xs, " "); split(sx, ss, " "); split(y, ys, " ")
        printf "%-12s %6d %8.2f %8.2f %8.3f", name, kib, xs[1], ss[1], ss[1] / xs[1]
        if (ys[1] == "-") {
            printf " %9s %8s %8s %8s\n", "-", "-", "-", "-"
        } else {
            printf " %9.2f %8.2f %8.2f %8.4f\n", ys[1], xs[2], ys[2], xs[2] / ys[2]
            if (xs[2] > ys[2] * 1.005)
                printf "missed: at %s XMODEM-1K took %.4f times YMODEM'"'"'s time for the " \
                       "blocks, not at most 1.005\n", name, xs[2] / ys[2] >> misses
        }
        if (ss[1] / xs[1] < 1.0)
            printf "missed: at %s XMODEM-1K ran at %.3f times sx -k'"'"'s speed, not 1.0\n", name,
                   ss[1] / xs[1] >> misses
    }'
}

# batch_row: 10 files of 10 KiB in one batch to rb at 115200 baud, by ysend
# and by sb, taking turns, runs times each.
batch_row() {
    local row="$work/batch" run sender i files=()
    mkdir -p "$row"
    for i in $(seq "$batch_files"); do
        head -c "$((batch_kib * 1024))" /dev/urandom >"$row/file$i.bin"
        files+=("file$i.bin")
    done
    limit_seconds=$((batch_files * 5 + 30))
    for run in $(seq "$runs"); do
        for sender in ysend sb; do
            mkdir -p "$row/$sender-$run"
            for i in $(seq "$batch_files"); do
                ln "$row/file$i.bin" "$row/$sender-$run/file$i.bin"
            done
            run_relay "batch" "$row/$sender-$run" "$sender" 115200 "${files[@]}"
        done
    done
    awk -v y="$(median "$row/ysend.runs")" -v sb="$(median "$row/sb.runs")" \
        -v files="$batch_files" -v kib="$batch_kib" -v misses="$work/misses" 'BEGIN {
        split(y, ys, " "); split(sb, ss, " ")
        printf "batch of %d files of %d KiB to rb at 115200 baud: ysend %.2f s, sb %.2f s, " \
               "ysend/sb %.3f\n", files, kib, ys[1], ss[1], ss[1] / ys[1]
        if (ss[1] / ys[1] < 1.0)
            printf "missed: the batch ran at %.3f times sb'"'"'s speed, not 1.0\n", ss[1] / ys[1] \
                >> misses
    }'
}

xmodem_rows() {
    if ! command -v rx >/dev/null || ! command -v sx >/dev/null || ! command -v rb >/dev/null; then
        echo "XMODEM rows skipped: no rx, sx or rb (Debian package lrzsz)"
        return 0
    fi
    echo "XMODEM-1K: ysend --protocol xmodem-1k and sx -k to rx -c (lrzsz), and at 115200"
    echo "ysend's YMODEM to rb, through linerelay, the median of $runs run(s) each; s: the"
    echo "sender's first packet to the receiver's last ACK (rx answers the EOT after about"
    echo "1 s, rb each file's end after about 2 s); data s: block 1 to the last block's ACK."
    echo
    printf "%-12s %6s %8s %8s %8s %9s %8s %8s %8s\n" line KiB "ysend s" "sx s" "ysend/sx" \
        "YMODEM s" "data s" "YM data" "XM/YM"
    if [ "$mode" != quick ]; then
        xmodem_row "115200 baud" 115200 "$xmodem_line_kib"
    fi
    xmodem_row unthrottled 0 "$xmodem_bare_kib"
    if [ "$mode" != quick ]; then
        echo
        batch_row
    fi
}

# A U-Boot-like board: devsim --uboot at its prompt, the console at 115200
# baud, its line throttled to whatever rate the board runs at.
uboot_kib=1024
[ "$mode" = quick ] && uboot_kib=8

# uboot_run NAME [--uboot-baud RATE]: one flash of a uboot_kib image with
# --uboot; prints the seconds from ysend's start to its exit, which follows
# the board's crc32. Fails the script unless the check matched.
uboot_run() {
    local name=$1
    shift
    local dir="$work/uboot-$name"
    mkdir -p "$dir"
    head -c $((uboot_kib * 1024)) /dev/urandom >"$dir/image.bin"
    start_devsim "$dir" --uboot --autoboot-ms -1 --baud 115200 --expect "$dir/image.bin" \
        --log "$dir/trace.log" || return 1
    # The banner and the prompt, which the board prints at once, are gone
    # by the time ysend opens the port: the board is at its prompt.
    nap 0.3
    local start=$EPOCHREALTIME status=0
    (cd "$dir" && exec "$ysend" -p "$port" -b 115200 --uboot 0x40200000 "$@" image.bin \
        </dev/null >ysend.out 2>&1) || status=$?
    local end=$EPOCHREALTIME
    stop "$devsim_pid"
    if [ "$status" -ne 0 ] || ! grep -q "matches the file" "$dir/ysend.out"; then
        echo "U-Boot-like board, $name: ysend exited $status without the board's match:" >&2
        cat "$dir/ysend.out" "$dir/devsim.out" >&2
        return 1
    fi
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

# uboot_board: one row per rate, with the speed-up over the plain loady.
uboot_board() {
    echo "U-Boot-like board (devsim --uboot, console at 115200 baud, $uboot_kib KiB): ysend's"
    echo "start to its exit after the board's crc32, the rate switches included"
    printf "%-28s %8s %8s\n" "loady" "run s" "speed-up"
    local plain fast
    plain=$(uboot_run plain) || return 1
    printf "%-28s %8s %8s\n" "at 115200 (plain)" "$plain" "1.0"
    for rate in 921600 3000000; do
        fast=$(uboot_run "$rate" --uboot-baud "$rate") || return 1
        awk -v name="--uboot-baud $rate" -v plain="$plain" -v fast="$fast" -v rate="$rate" \
            -v target="$target_uboot_speedup" -v misses="$work/misses" -v mode="$mode" 'BEGIN {
                printf "%-28s %8s %8.1f\n", name, fast, plain / fast
                # 8 KiB in quick mode: the dance and the check outweigh the line.
                if (rate == 921600 && mode != "quick" && plain / fast < target) {
                    printf "missed: through U-Boot at 921600 ysend was %.1f times as fast as " \
                           "the plain loady, not %d\n", plain / fast, target >> misses
                }
            }'
    done
}

# Kermit: ysend --protocol kermit and gkermit -s, each to gkermit -r through
# linerelay at 115200 baud, taking turns; and U-Boot's four load commands
# under QEMU.
kermit_kib=256
[ "$mode" = quick ] && kermit_kib=32
# ysend reaches at least this ratio of gkermit -s's speed.
target_kermit_ratio=1.0

# kermit_run DIR SENDER: one transfer of DIR/image.bin to gkermit -r; prints
# the seconds from the sender's start to its exit. Fails unless the file
# arrived whole.
kermit_run() {
    local dir=$1 sender=$2
    rm -rf "$dir/in"
    mkdir -p "$dir/in"
    (cd "$dir/in" && exec "$linerelay" --baud 115200 --linger-ms 100 -- gkermit -r -i -q \
        >"$dir/relay.out" 2>&1) &
    local relay_pid=$!
    pids+=("$relay_pid")
    wait_for "$dir/relay.out" "linerelay: port " 5 "$relay_pid" || return 1
    local port start end status=0
    port=$(sed -n 's/^linerelay: port //p' "$dir/relay.out")
    start=$EPOCHREALTIME
    if [ "$sender" = ysend ]; then
        (cd "$dir" && exec timeout 300 "$ysend" -p "$port" -b 115200 --protocol kermit -m 0 \
            image.bin </dev/null >sender.out 2>&1) || status=$?
    else
        (cd "$dir" && exec timeout 300 gkermit -i -q -s image.bin <"$port" >"$port" \
            2>sender.out) || status=$?
    fi
    end=$EPOCHREALTIME
    wait_for "$dir/relay.out" "linerelay: end" 10 "$relay_pid" || true
    stop "$relay_pid"
    if [ "$status" -ne 0 ] || ! cmp -s "$dir/image.bin" "$dir/in/image.bin"; then
        echo "Kermit, $sender: exit status $status, or the file did not arrive whole" >&2
        tr '\r' '\n' <"$dir/sender.out" | tail -5 >&2
        return 1
    fi
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

kermit_gkermit_row() {
    local dir="$work/kermit" run
    mkdir -p "$dir"
    head -c "$((kermit_kib * 1024))" /dev/urandom >"$dir/image.bin"
    : >"$dir/ysend.runs"
    : >"$dir/gkermit.runs"
    for ((run = 0; run < runs; run++)); do
        kermit_run "$dir" ysend >>"$dir/ysend.runs" || return 1
        kermit_run "$dir" gkermit >>"$dir/gkermit.runs" || return 1
    done
    local ysend_s gkermit_s
    ysend_s=$(median "$dir/ysend.runs")
    gkermit_s=$(median "$dir/gkermit.runs")
    awk -v kib="$kermit_kib" -v y="$ysend_s" -v g="$gkermit_s" -v target="$target_kermit_ratio" \
        -v misses="$work/misses" 'BEGIN {
            limit = 115200 / 10
            printf "%-12s %6d %8s %9.1f%% %10s %9.1f%% %10.2f\n", "115200 baud", kib, y,
                   kib * 1024 / y / limit * 100, g, kib * 1024 / g / limit * 100, g / y
            if (g / y < target) {
                printf "missed: Kermit to gkermit -r at 115200 baud was %.2f times gkermit -s\x27s " \
                       "speed, not %.1f\n", g / y, target >> misses
            }
        }'
}

# U-Boot under QEMU's x86 board: the same image through each load command.
qemu_kib=16
qemu_x86=$(command -v qemu-system-i386 || true)
qemu_rom=/usr/lib/u-boot/qemu-x86/u-boot.rom

# qemu_load NAME ARGS...: one --uboot run at 0x1000000; prints the run's
# seconds and the transfer's (ysend's "sent ... in N s"). Fails unless the
# board's crc32 matched.
qemu_load() {
    local name=$1
    shift
    local dir="$work/qemu-$name" start end status=0
    mkdir -p "$dir"
    cp "$work/qemu-image.bin" "$dir/image.bin"
    start=$EPOCHREALTIME
    (cd "$dir" && exec timeout 300 "$ysend" -p "$qemu_pty" -b 115200 --uboot 0x1000000 "$@" \
        image.bin </dev/null >ysend.out 2>&1) || status=$?
    end=$EPOCHREALTIME
    if [ "$status" -ne 0 ] || ! grep -q "matches the file" "$dir/ysend.out"; then
        echo "U-Boot under QEMU, $name: ysend exited $status without the board's match:" >&2
        tail -20 "$dir/ysend.out" >&2
        return 1
    fi
    local transfer
    transfer=$(sed -n 's/^ysend: sent image.bin, [0-9]* bytes in \([0-9.]*\) s.*/\1/p' \
        "$dir/ysend.out" | tail -n 1)
    awk -v a="$start" -v b="$end" -v t="$transfer" 'BEGIN { printf "%.2f %s\n", b - a, t }'
}

qemu_loads() {
    if [ -z "$qemu_x86" ] || [ ! -f "$qemu_rom" ]; then
        echo "U-Boot under QEMU skipped: no qemu-system-i386 or no U-Boot for its x86 board"
        return 0
    fi
    head -c "$((qemu_kib * 1024))" /dev/urandom >"$work/qemu-image.bin"
    "$qemu_x86" -m 256 -nographic -display none -monitor none -nic none -serial pty \
        -bios "$qemu_rom" >"$work/qemu.out" 2>&1 &
    local qemu_pid=$!
    pids+=("$qemu_pid")
    wait_for "$work/qemu.out" "(label" 30 "$qemu_pid" || return 1
    qemu_pty=$(sed -n 's/.*redirected to \(\/dev\/pts\/[0-9]*\).*/\1/p' "$work/qemu.out" | head -n 1)
    echo "U-Boot 2023.01 under QEMU (x86 board), console at 115200, the same $qemu_kib KiB image"
    echo "through --uboot, the median of $runs run(s); run s: ysend's start to its exit after the"
    echo "board's crc32; transfer s: ysend's own count (first request or answer to the end);"
    echo "QEMU's UART, not the rate, sets the pace: compare the ratios, not the seconds."
    printf "%-8s %-10s %8s %11s %10s\n" command protocol "run s" "transfer s" "vs loady"
    local loady_t=
    local name protocol args run
    for name in loady loadx loadb loads; do
        case $name in
        loady) protocol=ymodem args=() ;;
        loadx) protocol=xmodem-1k args=(--protocol xmodem-1k) ;;
        loadb) protocol=kermit args=(--protocol kermit) ;;
        loads) protocol=srec args=(--protocol srec) ;;
        esac
        : >"$work/qemu-$name.run" ; : >"$work/qemu-$name.transfer"
        for ((run = 0; run < runs; run++)); do
            local times
            times=$(qemu_load "$name" "${args[@]}") || { stop "$qemu_pid"; return 1; }
            echo "${times% *}" >>"$work/qemu-$name.run"
            echo "${times#* }" >>"$work/qemu-$name.transfer"
        done
        local run_s transfer_s
        run_s=$(median "$work/qemu-$name.run")
        transfer_s=$(median "$work/qemu-$name.transfer")
        [ -z "$loady_t" ] && loady_t=$transfer_s
        awk -v n="$name" -v p="$protocol" -v r="$run_s" -v t="$transfer_s" -v l="$loady_t" \
            'BEGIN { printf "%-8s %-10s %8s %11s %10.2f\n", n, p, r, t, t / l }'
    done
    stop "$qemu_pid"
}

kermit_rows() {
    if ! command -v gkermit >/dev/null; then
        echo "Kermit rows skipped: no gkermit (Debian package gkermit)"
        return 0
    fi
    echo "Kermit: ysend --protocol kermit and gkermit -s, each to gkermit -r through linerelay,"
    echo "the median of $runs run(s) each; s: the sender's start to its exit; of limit: the"
    echo "share of the line's 11520 bytes a second; ratio: ysend's speed over gkermit -s's."
    printf "%-12s %6s %8s %10s %10s %10s %10s\n" line KiB "ysend s" "of limit" "gkermit s" \
        "of limit" ratio
    kermit_gkermit_row || return 1
    if [ "$mode" != quick ]; then
        echo
        qemu_loads
    fi
}

# The machine's load matters on the bare pseudo-terminal, where every block
# waits for two processes to be scheduled: show it.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
if [ "$mode" = noise ]; then
    echo "load average at the start: $(load_average)"
    noise_table
    echo "load average at the end: $(load_average)"
    if [ -s "$work/misses" ]; then
        cat "$work/misses"
    else
        echo "targets met: ysend delivered in every trial at 1e-5 and 5e-5 and in 19 of 20"
        echo "at 1e-4, in a median time no worse than sb's"
    fi
    exit 0
fi
if [ "$mode" = xmodem ]; then
    echo "load average at the start: $(load_average)"
    xmodem_rows
    echo "load average at the end: $(load_average)"
    if [ -s "$work/misses" ]; then
        cat "$work/misses"
    else
        echo "targets met: XMODEM-1K at least as fast as sx -k, its blocks within 0.5% of"
        echo "YMODEM's at 115200 baud, and the batch at least as fast as sb's"
    fi
    exit 0
fi
# ZMODEM to rz, beside sz (bench/zmodem_rows.sh).
source bench/zmodem_rows.sh
if [ "$mode" = zmodem ]; then
    echo "load average at the start: $(load_average)"
    zmodem_rows
    echo "load average at the end: $(load_average)"
    exit 0
fi
if [ "$mode" = uboot ]; then
    echo "load average at the start: $(load_average)"
    uboot_board
    echo "load average at the end: $(load_average)"
    if [ -s "$work/misses" ]; then
        cat "$work/misses"
    else
        echo "target met: through U-Boot at 921600 at least $target_uboot_speedup times as fast" \
            "as the plain loady"
    fi
    exit 0
fi
if [ "$mode" = kermit ]; then
    echo "load average at the start: $(load_average)"
    kermit_rows
    echo "load average at the end: $(load_average)"
    if [ -s "$work/misses" ]; then
        cat "$work/misses"
    else
        echo "target met: Kermit to gkermit -r at least $target_kermit_ratio times gkermit -s's speed"
    fi
    exit 0
fi
if [ "$mode" = network ]; then
    echo "load average at the start: $(load_average)"
    network_lines
    echo "load average at the end: $(load_average)"
    if [ -s "$work/misses" ]; then
        cat "$work/misses"
    else
        echo "target met: through ser2net at least $target_ratio times the direct speed"
    fi
    exit 0
fi
echo "load average at the start: $(load_average)"
echo "ysend benchmark: random images, the median of $runs run(s) of each sender, idle periods"
echo "of $idle_seconds s. run: ysend's start to its completion line; ysend s, sb s: the device's"
echo "header to end of batch; KiB/s: ysend's over that time; of limit: the share of the line's"
echo "limit, baud / 10 * 1024 / 1029 bytes a second; ysend/sb: ysend's speed over sb's;"
echo "CPU: ysend's user and system time for the run; RSS: ysend's peak resident memory."
echo
printf "%-12s %6s %6s %8s %8s %8s %8s %8s %8s %7s %8s\n" line KiB "run s" "ysend s" "KiB/s" \
    "of limit" "sb s" "of limit" "ysend/sb" "CPU s" "RSS KiB"
idle_result=
compare "115200 baud" 115200 "$line_kib"
compare "921600 baud" 921600 "$line_kib"
compare unthrottled 0 "$bare_kib" idle
echo
echo "$idle_result"
halt
like_uboot
echo
network_lines
echo
xmodem_rows
echo
uboot_board
echo
zmodem_rows
echo
kermit_rows
if [ "$mode" = full ]; then
    echo
    noise_table
fi
echo "load average at the end: $(load_average)"
echo
if [ -s "$work/misses" ]; then
    [ "$runs" -eq 1 ] && echo "(quick mode: the targets are meant for the full run)"
    cat "$work/misses"
else
    echo "targets met: at least $target_share% of the line at 115200 baud, at least" \
        "$target_ratio times sb's speed on every line, through U-Boot at 921600 at least" \
        "$target_uboot_speedup times as fast as the plain loady, and Kermit at least" \
        "$target_kermit_ratio times gkermit -s's speed"
fi
