#!/usr/bin/env bash
# Builds the packages and checks them: the Debian package from the native
# build in build/, and the Windows zip from the MinGW-w64 cross build in
# build-windows/ when that folder has been configured (scripts/test.sh does
# both). The packages stay in those folders:
#   build/ysend_<version>_<arch>.deb
#   build-windows/ysend-<version>-win64.zip
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${YSEND_JOBS:-2}
version=$(sed -nE 's/^project\(ysend VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
    echo "no version in CMakeLists.txt's project()" >&2
    exit 1
fi

scratch=$(mktemp -d)
cleanup() {
    # A Wine prefix made in the scratch folder: its server goes first.
    if [ -d "$scratch/wineprefix" ]; then
        WINEPREFIX=$scratch/wineprefix wineserver -k 2>/dev/null || true
        WINEPREFIX=$scratch/wineprefix wineserver -w 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "package check failed: $*" >&2
    exit 1
}

# Compares a list of file names with the expected one, line by line.
expect_files() {
    local what=$1 expected=$2 actual=$3
    if [ "$actual" != "$expected" ]; then
        echo "-- expected:"
        echo "$expected"
        echo "-- found:"
        echo "$actual"
        fail "$what does not hold exactly the expected files"
    fi
}

# True when every line of the file ends in CR LF and no other CR is in it.
has_crlf_line_ends() {
    local file=$1
    local lines crlf cr
    lines=$(tr -cd '\n' <"$file" | wc -c)
    crlf=$(grep -c $'\r$' "$file" || true)
    cr=$(tr -cd '\r' <"$file" | wc -c)
    [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] && [ "$cr" -eq "$lines" ]
}

echo "== manual page: mandoc -T lint"
# Nothing above style level: mandoc exits non-zero on any warning or error.
mandoc -T lint -W warning build/ysend.1

echo "== cmake --install: the program, its manual page and its documentation only"
cmake --install build --prefix "$scratch/install" >/dev/null
expect_files "cmake --install" "bin/ysend
share/doc/ysend/Config.ini.example
share/doc/ysend/LICENSE
share/doc/ysend/README.md
share/man/man1/ysend.1" "$(cd "$scratch/install" && find . -type f -printf '%P\n' | sort)"

echo "== Debian package"
cmake --build build -j "$jobs" --target package
deb=build/ysend_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

for field in "Package=ysend" "Version=$version" "Section=electronics" \
    "Maintainer=ysend developers <ysend@example.org>"; do
    actual=$(dpkg-deb --field "$deb" "${field%%=*}")
    [ "$actual" = "${field#*=}" ] || fail "${field%%=*} is '$actual', not '${field#*=}'"
done
# dpkg-shlibdeps found at least the C library.
[[ $(dpkg-deb --field "$deb" Depends) == *"libc6 (>= "* ]] || fail "Depends lacks libc6"

expect_files "$deb" "./usr/bin/ysend
./usr/share/doc/ysend/Config.ini.example
./usr/share/doc/ysend/README.md
./usr/share/doc/ysend/changelog.gz
./usr/share/doc/ysend/copyright
./usr/share/man/man1/ysend.1.gz" \
    "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)"

echo "== lintian (errors fail the build; warnings and notes are shown)"
lintian --fail-on error --display-info "$deb"

echo "== the Debian package unpacked: stripped ysend, its version, its manual page"
dpkg -x "$deb" "$scratch/deb"
installed=$scratch/deb/usr/bin/ysend
readelf -S "$installed" >"$scratch/sections"
if grep -qE '\.(debug_info|symtab)' "$scratch/sections"; then
    fail "usr/bin/ysend is not stripped"
fi
# A time-out, so that a program that waits instead of answering fails here.
actual=$(timeout 20 "$installed" --version </dev/null) || fail "ysend --version failed"
[ "$actual" = "ysend $version" ] || fail "ysend --version printed '$actual'"
MANWIDTH=80 man --warnings -l "$scratch/deb/usr/share/man/man1/ysend.1.gz" </dev/null \
    >"$scratch/man.txt" 2>"$scratch/man.warnings"
if [ -s "$scratch/man.warnings" ]; then
    cat "$scratch/man.warnings"
    fail "man reports problems in the manual page"
fi
grep -q -- '--until' "$scratch/man.txt" || fail "the manual page does not read back"

if [ -f build-windows/CMakeCache.txt ]; then
    echo "== Windows zip"
    cmake --build build-windows -j "$jobs" --target package
    zip=build-windows/ysend-${version}-win64.zip
    [ -f "$zip" ] || fail "no $zip"
    unzip -l "$zip"
    expect_files "$zip" "Config.ini.example
README.txt
ysend.exe" "$(unzip -Z1 "$zip" | sort)"
    unzip -q "$zip" -d "$scratch/zip"
    for text in README.txt Config.ini.example; do
        has_crlf_line_ends "$scratch/zip/$text" || fail "$text in the zip has not CR LF line ends only"
    done
    # README.txt is made from README.md: what a user of the zip needs is in it.
    for part in "## Scripted use" "## Terminal mode" "--wait-timeout" "--timestamps" "--log FILE" \
        "tcp://HOST:PORT" "rfc2217://HOST:PORT" "Text not seen within"; do
        grep -qF -- "$part" "$scratch/zip/README.txt" || fail "README.txt in the zip lacks '$part'"
    done
    if grep -qE '\]\(|^## (Building|Layout)' "$scratch/zip/README.txt"; then
        fail "README.txt in the zip has Markdown links or the sections for developers"
    fi

    echo "== the zip's ysend.exe under Wine"
    # The wine tests' prefix when it is there (made once, fast); else a new
    # one in the scratch folder, which takes a little longer.
    prefix=$PWD/build/tests/wine/wineprefix
    [ -f "$prefix/.ysend-prefix-ready" ] || prefix=$scratch/wineprefix
    actual=$(cd "$scratch/zip" && WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        timeout 300 wine ysend.exe --version </dev/null) || fail "wine ysend.exe --version failed"
    actual=${actual//$'\r'/}
    [ "$actual" = "ysend $version" ] || fail "wine ysend.exe --version printed '$actual'"
else
    echo "== Windows zip skipped: build-windows/ is not configured (no MinGW-w64 or no Wine)"
fi

echo "== packages: $deb${zip:+ and $zip}"
