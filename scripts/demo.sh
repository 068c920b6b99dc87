#!/usr/bin/env bash
# A first look at ysend without any hardware: builds ysend and devsim (a
# simulated bootloader on a pseudo-terminal), makes a folder with a sample
# firmware image and a Config.ini that names devsim's port, and runs ysend
# there. You see the progress lines, the outcome and then the device's boot
# log, which ysend keeps showing until you press Ctrl-C.
#
# Without a terminal (no stdin, or CI=true), or with YSEND_DEMO_SECONDS=N,
# the demo ends by itself once the device has booted (at the latest after N
# seconds, 60 by default) and exits 0 only when the device got the image
# intact. Other knobs: YSEND_DEMO_BAUD (line speed devsim simulates, default
# 115200) and YSEND_DEMO_KIB (image size, default 96).
set -euo pipefail
cd "$(dirname "$0")/.."

baud=${YSEND_DEMO_BAUD:-115200}
image_kib=${YSEND_DEMO_KIB:-96}

timed=
if [ -n "${YSEND_DEMO_SECONDS:-}" ] || [ "${CI:-}" = true ] || ! [ -t 0 ]; then
    timed=${YSEND_DEMO_SECONDS:-60}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ysend-demo.XXXXXX")
devsim_pid=
ysend_pid=
cleanup() {
    # Only the processes started here, by their ids.
    if [ -n "$ysend_pid" ]; then
        kill "$ysend_pid" 2>/dev/null || true
        wait "$ysend_pid" 2>/dev/null || true
    fi
    if [ -n "$devsim_pid" ]; then
        kill "$devsim_pid" 2>/dev/null || true
        wait "$devsim_pid" 2>/dev/null || true
    fi
    if [ -f "$work/devsim.out" ]; then
        echo
        echo "== the device's side"
        grep "^devsim: result" "$work/devsim.out" || echo "devsim: no result yet"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== building ysend and devsim"
bash scripts/build-tools.sh
ysend=$PWD/build/ysend
devsim=$PWD/build/devsim

echo "== a sample firmware image of $image_kib KiB, a device at $baud baud"
head -c $((image_kib * 1024)) /dev/urandom >"$work/firmware.bin"
size=$((image_kib * 1024))
# What a small bootloader prints once the image is in: a summary of the
# download, a check, the jump, and the first lines of the application.
boot_log='\r\n## Total Size      = '"$(printf '0x%08X = %d' "$size" "$size")"' Bytes\r\n'
boot_log+='## Checking image at 0x08010000 ... CRC32 OK\r\n'
boot_log+='## Starting application at 0x08010000 ...\r\n\r\n'
boot_log+='demo-fw v1.2.0 (built for devsim)\r\n'
boot_log+='[    0.000120] clocks: SYSCLK 168 MHz, APB1 42 MHz\r\n'
boot_log+='[    0.000480] uart1: '"$baud"' 8N1\r\n'
boot_log+='[    0.002310] flash: image '"$image_kib"' KiB at 0x08010000\r\n'
boot_log+='[    0.010870] app: ready\r\n> '

"$devsim" --output "$work/received.bin" --expect "$work/firmware.bin" \
    --link "$work/ttyDEMO" --baud "$baud" --c-interval-ms 500 \
    --boot-log "$boot_log" >"$work/devsim.out" 2>&1 &
devsim_pid=$!
for _ in $(seq 100); do
    grep -q "^devsim: port " "$work/devsim.out" && break
    sleep 0.05
done
if ! grep -q "^devsim: port " "$work/devsim.out"; then
    echo "devsim did not start:"
    cat "$work/devsim.out"
    exit 1
fi

printf '[Com]\r\nPort=%s\r\nBaud=%s\r\n[FileName]\r\nfileName=firmware.bin\r\n' \
    "$work/ttyDEMO" "$baud" >"$work/Config.ini"
echo "== Config.ini in $work"
tr -d '\r' <"$work/Config.ini"
echo

if [ -z "$timed" ]; then
    echo "== ysend (Ctrl-C ends it)"
    cd "$work"
    "$ysend"
    exit 0
fi

echo "== ysend (ends by itself once the device has booted, at the latest after $timed s)"
(cd "$work" && exec "$ysend" </dev/null) &
ysend_pid=$!
deadline=$((SECONDS + timed))
while ! grep -q "^devsim: result" "$work/devsim.out"; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$ysend_pid" 2>/dev/null; then
        echo
        echo "demo: the transfer did not finish"
        exit 1
    fi
    sleep 0.2
done
# Let the boot log, written at the line speed, reach the console.
sleep 1.5
grep -q "^devsim: result ok" "$work/devsim.out"
