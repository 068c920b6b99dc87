#!/usr/bin/env bash
# Prepares or releases the Wine prefix that the wine tests share.
#   wine_prefix.sh setup PREFIX    create PREFIX once (kept for later runs) and
#                                  start a wineserver that outlives each test
#   wine_prefix.sh cleanup PREFIX  stop that wineserver and what runs under it
set -euo pipefail

action=$1
prefix=$2
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installers: ysend needs neither .NET nor HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=${WINESERVER:-wineserver}
wineboot=${WINEBOOT:-wineboot}

case $action in
setup)
    mkdir -p "$prefix"
    # One server for the whole run, so each start of ysend.exe costs
    # milliseconds; it leaves by itself a minute after the last program ended,
    # should the cleanup never run. One that is already there is kept.
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 || true
    if [ ! -e "$prefix/.ysend-prefix-ready" ]; then
        echo "creating the Wine prefix $prefix"
        if ! "$wineboot" -i </dev/null >"$prefix/wineboot.log" 2>&1; then
            cat "$prefix/wineboot.log" >&2
            exit 1
        fi
        touch "$prefix/.ysend-prefix-ready"
    fi
    test -d "$prefix/dosdevices" || { echo "no dosdevices folder in $prefix" >&2; exit 1; }
    ;;
cleanup)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
