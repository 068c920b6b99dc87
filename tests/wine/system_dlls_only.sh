#!/usr/bin/env bash
# Passes when a Windows executable imports only DLLs that every Windows has,
# so that it runs without any DLL shipped beside it.
#   system_dlls_only.sh OBJDUMP EXE
set -euo pipefail

objdump=$1
exe=$2
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
if [ -z "$dlls" ]; then
    echo "no imported DLLs found in $exe" >&2
    exit 1
fi
status=0
for dll in $dlls; do
    case ${dll,,} in
    kernel32.dll | advapi32.dll | setupapi.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll)
        echo "system DLL: $dll"
        ;;
    *)
        echo "not a system DLL: $dll (the executable would need it beside it)" >&2
        status=1
        ;;
    esac
done
exit $status
