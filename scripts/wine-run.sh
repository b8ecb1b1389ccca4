#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# Runs a 32-bit Windows program under Wine in the Wine prefix PREFIX, making
# the prefix first when it does not exist yet (once, under a lock, so test
# programs started side by side share one). The program's exit code is this
# script's. Wine's own diagnostics are off unless WINEDEBUG is set.
set -uo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

if [ ! -f "$prefix/.zeph-ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.zeph-ready" ]; then
        rm -rf "$prefix"
        wineboot -i >/dev/null 2>&1 || { echo "wine-run.sh: wineboot failed in $prefix" >&2; exit 125; }
        wineserver -w
        touch "$prefix/.zeph-ready"
    fi
    exec 9>&-
fi
exec wine "$@"
