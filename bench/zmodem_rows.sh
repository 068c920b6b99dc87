# ZMODEM to lrzsz's rz, ysend beside sz: sourced by bench/run.sh, whose
# helpers (nap, wait_for, peak_rss_kib, start_ser2net's listening) and
# variables (work, pids, ysend, linerelay, mode) it uses.
#
# rz runs on pipes behind linerelay, which throttles the line (10 bits a
# byte, both directions) and logs what reaches the sender with the time it
# arrived; the times come from that log: from the sender's ZFILE to rz's
# last ZRINIT (every file stored). "of line": the share of the line's bytes
# that the transfer kept busy, the file's ZMODEM encoding (its bytes, the
# escaped ones twice, 6 bytes a subpacket) over what the line carries in
# that time; the file's own bytes come to about 97% of that, the rest being
# escapes of random data that any ZMODEM sender pays.

zmodem_kib=1024
zmodem_errors_kib=64
[ "$mode" = quick ] && zmodem_kib=64

# zmodem_span LOG: seconds from the sender's first binary header (its ZFILE)
# to the receiver's last ZRINIT, from linerelay's log.
zmodem_span() {
    python3 - "$1" <<'EOF'
import re, sys
names = {'NUL': 0, 'SOH': 1, 'STX': 2, 'EOT': 4, 'ACK': 6, 'NAK': 0x15, 'CAN': 0x18}
got, wrote = [], []
for line in open(sys.argv[1]):
    m = re.match(r'\s*([\d.]+) sender (got|wrote) (\S+)', line)
    if not m:
        continue
    v = m.group(3)
    b = int(v, 16) if v.startswith('0x') else names.get(v.strip("'"), 0x43)
    (got if m.group(2) == 'got' else wrote).append((float(m.group(1)), b))
w = bytes(b for _, b in wrote)
g = bytes(b for _, b in got)
starts = [i for i in (w.find(b'*\x18A'), w.find(b'*\x18C')) if i >= 0]
end = g.rfind(b'*\x18B01')
if not starts or end < 0:
    print('-')
else:
    print('%.3f' % (got[end][0] - wrote[min(starts)][0]))
EOF
}

# zmodem_wire_bytes FILE: the length of FILE's ZMODEM data on the line.
zmodem_wire_bytes() {
    python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
escaped = sum(data.count(bytes([b])) for b in (0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93))
print(len(data) + escaped + 6 * ((len(data) + 1023) // 1024))
EOF
}

# zmodem_one WHO DIR BAUD PORT_KIND [RZ OPTION...]: one transfer of
# DIR/image.bin by WHO (ysend or sz) to a fresh rz; prints the span, or
# "failed". PORT_KIND: direct, or raw (ysend through ser2net's raw TCP).
zmodem_one() {
    local who=$1 dir=$2 baud=$3 kind=$4
    shift 4
    local run=$dir/$who-$RANDOM
    mkdir -p "$run/receive"
    (cd "$run/receive" && exec "$linerelay" --baud "$baud" --log "$run/line.log" \
        --link "$run/port" -- rz "$@") >"$run/relay.out" 2>&1 &
    local relay=$!
    pids+=("$relay")
    local tries
    for tries in $(seq 250); do
        [ -e "$run/port" ] && break
        nap 0.02
    done
    local port=$run/port ser2net_pid=
    if [ "$kind" = raw ]; then
        ser2net_port=$((20000 + RANDOM % 20000))
        while listening "$ser2net_port"; do
            ser2net_port=$((20000 + RANDOM % 20000))
        done
        {
            printf '%%YAML 1.1\n---\nconnection: &board\n'
            printf '  accepter: tcp,127.0.0.1,%d\n' "$ser2net_port"
            printf '  connector: serialdev(nouucplock=true),%s,115200n81,local\n' \
                "$(readlink -f "$run/port")"
            printf '  options:\n    chardelay: false\n'
        } >"$run/ser2net.yaml"
        "$ser2net" -n -c "$run/ser2net.yaml" >"$run/ser2net.out" 2>&1 &
        ser2net_pid=$!
        pids+=("$ser2net_pid")
        for tries in $(seq 250); do
            listening "$ser2net_port" && break
            nap 0.02
        done
        port=tcp://127.0.0.1:$ser2net_port
    fi
    if [ "$who" = ysend ]; then
        "$ysend" -p "$port" -b "$baud" -m 2 --protocol zmodem "$dir/image.bin" >"$run/out" 2>&1 &
        local pid=$!
        pids+=("$pid")
        if wait_for "$run/out" "ysend: sent" 600 "$pid"; then
            peak_rss_kib "$pid" >"$dir/rss"
        fi
        wait "$pid" 2>/dev/null || true
    else
        (cd "$dir" && sz image.bin <"$run/port" >"$run/port" 2>/dev/null) || true
    fi
    wait "$relay" 2>/dev/null || true
    [ -n "$ser2net_pid" ] && { kill "$ser2net_pid" 2>/dev/null || true; wait "$ser2net_pid" 2>/dev/null || true; }
    if cmp -s "$dir/image.bin" "$run/receive/image.bin"; then
        zmodem_span "$run/line.log"
    else
        echo failed
    fi
}

# zmodem_line NAME BAUD KIB [RZ OPTION...]: ysend and sz in turn on the
# same image; one row.
zmodem_line() {
    local name=$1 baud=$2 kib=$3
    shift 3
    local dir=$work/zmodem-$baud-$kib-$#
    mkdir -p "$dir"
    head -c $((kib * 1024)) /dev/urandom >"$dir/image.bin"
    local ys sz
    ys=$(zmodem_one ysend "$dir" "$baud" direct "$@")
    sz=$(zmodem_one sz "$dir" "$baud" direct "$@")
    local wire
    wire=$(zmodem_wire_bytes "$dir/image.bin")
    awk -v name="$name" -v kib="$kib" -v ys="$ys" -v sz="$sz" -v baud="$baud" -v wire="$wire" \
        -v rss="$(cat "$dir/rss" 2>/dev/null || echo -)" 'BEGIN {
        if (ys == "failed" || sz == "failed" || ys == "-" || sz == "-") {
            printf "%-26s %5d %8s %8s   a transfer failed\n", name, kib, ys, sz; exit 1 }
        printf "%-26s %5d %8.2f %8.2f %8.3f %7.1f%% %7.1f%% %8s\n", name, kib, ys, sz, sz / ys,
            100 * wire * 10 / baud / ys, 100 * wire * 10 / baud / sz, rss }'
}

# zmodem_network KIB: ysend on the line at 921600 directly and through
# ser2net's raw TCP port (chardelay off).
zmodem_network() {
    local kib=$1 dir=$work/zmodem-network
    mkdir -p "$dir"
    head -c $((kib * 1024)) /dev/urandom >"$dir/image.bin"
    local direct raw
    direct=$(zmodem_one ysend "$dir" 921600 direct)
    raw=$(zmodem_one ysend "$dir" 921600 raw)
    awk -v kib="$kib" -v d="$direct" -v r="$raw" 'BEGIN {
        if (d == "failed" || r == "failed" || d == "-" || r == "-") {
            printf "ser2net raw TCP, 921600    %5d %8s %8s   a transfer failed\n", kib, d, r; exit 1 }
        printf "ser2net raw TCP, 921600    %5d direct %.2f s, through ser2net %.2f s: %.3f of the direct speed\n",
            kib, d, r, d / r }'
}

zmodem_rows() {
    if ! command -v rz >/dev/null || ! command -v sz >/dev/null; then
        echo "ZMODEM rows skipped: no rz and sz (Debian package lrzsz)"
        return
    fi
    echo "ZMODEM to rz through linerelay: s, the sender's ZFILE to rz's last ZRINIT; sz/ysend:"
    echo "ysend's speed over sz's; of line: the line kept busy; RSS: ysend's peak, KiB."
    printf "%-26s %5s %8s %8s %8s %8s %8s %8s\n" line KiB "ysend s" "sz s" "ys/sz" "ysend" "sz" RSS
    if [ "$mode" != quick ]; then
        zmodem_line "115200 baud" 115200 "$zmodem_kib" || true
    fi
    zmodem_line "921600 baud" 921600 "$zmodem_kib" || true
    if [ "$mode" != quick ]; then
        zmodem_line "115200, rz --errors 20000" 115200 "$zmodem_errors_kib" --errors 20000 || true
    fi
    if [ -x "$ser2net" ]; then
        zmodem_network "$zmodem_kib" || true
    fi
}
