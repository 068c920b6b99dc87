#!/usr/bin/env bash
# ysend and sb through a cable that flips bits, to the real receivers: rb
# (lrzsz) on pipes, and U-Boot's loady under QEMU. linerelay is the cable,
# at 115200 baud with each bit flipped with the given probability, seeded per
# trial so that both senders meet the same noise. For each receiver, rate
# and sender it counts the trials in which the receiver got the file intact,
# and the trials in which the sender reported success (exit status 0)
# although the receiver did not get the file intact (there must be none).
# Usage: bash bench/noise_peers.sh [TRIALS]   (default 10; the figures are in
# bench/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."

trials=${1:-10}
rates=(5e-5 1e-4)
kib=16
export LC_ALL=C

for tool in rb sb qemu-system-aarch64; do
    command -v "$tool" >/dev/null || { echo "noise_peers: $tool is missing" >&2; exit 1; }
done
uboot=/usr/lib/u-boot/qemu_arm64/u-boot.bin
[ -f "$uboot" ] || { echo "noise_peers: $uboot is missing (u-boot-qemu)" >&2; exit 1; }
bash scripts/build-tools.sh
cmake --build build --target linerelay >/dev/null
ysend=$PWD/build/ysend
relay=$PWD/build/linerelay

work=$(mktemp -d "${TMPDIR:-/tmp}/ysend-noise-peers.XXXXXX")
qemu_pid=
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    jobs -p | xargs -r kill 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c $((kib * 1024)) /dev/urandom >"$work/image.bin"

wait_for() { # FILE TEXT SECONDS
    local deadline=$((SECONDS + $3))
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

# send SENDER PORT DIR: the sender's exit status (ysend: 0 means it reported
# the file sent), capped at 150 s.
send() {
    local status=0
    if [ "$1" = ysend ]; then
        (cd "$3" && exec timeout 150 "$ysend" -p "$2" -b 115200 -m 0 image.bin \
            </dev/null >sender.out 2>&1) || status=$?
    else
        (cd "$3" && exec timeout 150 sb --ymodem --1k image.bin <"$2" >"$2" 2>sender.out) ||
            status=$?
    fi
    echo "$status"
}

# rb_trial SENDER BER SEED: "delivered claimed" into its folder's result.
rb_trial() {
    local dir="$work/rb-$1-$2-$3"
    mkdir -p "$dir/received"
    ln "$work/image.bin" "$dir/image.bin"
    (cd "$dir/received" && exec "$relay" --baud 115200 --ber "$2" --seed "$3" \
        -- rb --ymodem >../relay.out 2>../rb.err) &
    local relay_pid=$!
    wait_for "$dir/relay.out" "linerelay: port " 5 || { echo "0 0" >"$dir/result"; return; }
    local port status
    port=$(sed -n 's/^linerelay: port //p' "$dir/relay.out")
    status=$(send "$1" "$port" "$dir")
    sleep 3 # rb answers the end of the batch after a second of silence
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    local delivered=0 claimed=0
    cmp -s "$dir/image.bin" "$dir/received/image.bin" && delivered=1
    [ "$status" -eq 0 ] && claimed=1
    echo "$delivered $claimed" >"$dir/result"
}

# U-Boot: one QEMU for every trial; the script types on its console.
console_log="$work/console.log"
reader_pid=
start_reading() { cat "$pty" >>"$console_log" 2>/dev/null & reader_pid=$!; }
stop_reading() { kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; }
type_text() { printf '%b' "$1" >&"$console"; }
wait_console() { # TEXT SECONDS, for output after the mark
    local deadline=$((SECONDS + $2))
    until tail -c +"$mark" "$console_log" | grep -qF -- "$1"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}
boot_uboot() {
    qemu-system-aarch64 -machine virt -cpu cortex-a57 -m 256 -nographic -display none \
        -monitor none -nic none -serial pty -bios "$uboot" >"$work/qemu.out" 2>&1 &
    qemu_pid=$!
    wait_for "$work/qemu.out" "(label" 30 || { cat "$work/qemu.out"; exit 1; }
    pty=$(sed -n 's/.*redirected to \([^ ]*\) .*/\1/p' "$work/qemu.out")
    exec {console}<>"$pty"
    stty -F "$pty" raw -echo
    : >"$console_log"
    mark=1
    start_reading
    wait_console "=> " 300 || { echo "no U-Boot prompt" >&2; exit 1; }
}

# uboot_trial SENDER BER SEED: loady, the transfer through the cable, crc32.
uboot_trial() {
    local dir="$work/uboot-$1-$2-$3"
    mkdir -p "$dir"
    ln "$work/image.bin" "$dir/image.bin"
    mark=$(($(stat -c %s "$console_log") + 1))
    type_text "loady 0x40200000\r"
    wait_console "Ready for binary" 20 || { echo "0 0" >"$dir/result"; return; }
    stop_reading
    "$relay" --device "$pty" --ber "$2" --seed "$3" --linger-ms 0 >"$dir/relay.out" 2>&1 &
    local relay_pid=$!
    wait_for "$dir/relay.out" "linerelay: port " 5
    local port status
    port=$(sed -n 's/^linerelay: port //p' "$dir/relay.out")
    status=$(send "$1" "$port" "$dir")
    sleep 1
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    start_reading
    # Whatever state loady is in, Ctrl-C brings the prompt back.
    mark=$(($(stat -c %s "$console_log") + 1))
    type_text "\x03\r"
    wait_console "=> " 20 || true
    mark=$(($(stat -c %s "$console_log") + 1))
    type_text "crc32 0x40200000 $(printf '%x' $((kib * 1024)))\r"
    wait_console "==> " 20 || true
    local want got delivered=0 claimed=0
    want=$(python3 -c "import zlib,sys; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))" \
        "$dir/image.bin")
    got=$(tail -c +"$mark" "$console_log" | sed -n 's/.*==> \([0-9a-f]\{8\}\).*/\1/p' | head -1)
    [ "$got" = "$want" ] && delivered=1
    [ "$status" -eq 0 ] && claimed=1
    echo "$delivered $claimed" >"$dir/result"
}

summary() { # PREFIX: "delivered of trials, false successes"
    awk -v trials="$trials" '{ d += $1; if ($2 && !$1) f++ }
        END { printf "%d of %d, %d false", d, trials, f + 0 }' "$work"/"$1"-*/result
}

echo "noisy cable at 115200 baud, $kib KiB, $trials seeded trials per sender and rate"
for ber in "${rates[@]}"; do
    for sender in ysend sb; do
        for seed in $(seq "$trials"); do
            while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n || true; done
            rb_trial "$sender" "$ber" "$seed" &
        done
    done
done
wait
boot_uboot
for ber in "${rates[@]}"; do
    for sender in ysend sb; do
        for seed in $(seq "$trials"); do
            uboot_trial "$sender" "$ber" "$seed"
        done
    done
done
printf "%-10s %-8s %-24s %-24s\n" receiver "bit rate" "ysend delivered" "sb delivered"
for receiver in rb uboot; do
    for ber in "${rates[@]}"; do
        printf "%-10s %-8s %-24s %-24s\n" "$receiver" "$ber" \
            "$(summary "$receiver-ysend-$ber")" "$(summary "$receiver-sb-$ber")"
    done
done
