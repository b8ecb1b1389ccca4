#!/usr/bin/env bash
# wine-run.sh [--fresh] [--netns] PREFIX PROGRAM.exe [ARGS...]
# Runs a 32-bit Windows program under Wine in the Wine prefix PREFIX, making
# the prefix first when it does not exist yet (once, under a lock, so test
# programs started side by side share one). The program's exit code is this
# script's. Wine's own diagnostics are off unless WINEDEBUG is set.
#
# --fresh: the program runs in a copy of PREFIX made for this run alone (its
#   own registry, Program Files and wineserver), removed afterwards; set
#   ZEPH_KEEP_PREFIX=1 to keep it (its path is printed).
# --netns: the program runs in a network namespace of its own with the
#   loopback up (ports 80 and 8080 are free there); implies --fresh, since
#   Wine's sockets belong to the prefix's wineserver. Fails with 125 when the
#   system allows no user namespace.
#
# Windows never reach a real display: DISPLAY is the test run's Xvfb named by
# the state file ZEPH_XVFB_STATE (scripts/xvfb.sh) when it runs, else unset.
set -uo pipefail
fresh=0
netns=0
while [ $# -gt 0 ]; do
    case $1 in
        --fresh) fresh=1; shift ;;
        --netns) netns=1; fresh=1; shift ;;
        *) break ;;
    esac
done
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

unset DISPLAY
if [ -n "${ZEPH_XVFB_STATE:-}" ] && [ -f "$ZEPH_XVFB_STATE" ]; then
    read -r xvfb_display xvfb_pid <"$ZEPH_XVFB_STATE"
    if kill -0 "$xvfb_pid" 2>/dev/null; then
        export DISPLAY=:$xvfb_display
    fi
fi

if [ ! -f "$prefix/.zeph-ready" ] || [ ! -f "$prefix/.zeph-dressed" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.zeph-ready" ]; then
        rm -rf "$prefix"
        WINEPREFIX=$prefix wineboot -i >/dev/null 2>&1 ||
            { echo "wine-run.sh: wineboot failed in $prefix" >&2; exit 125; }
        WINEPREFIX=$prefix wineserver -w
        touch "$prefix/.zeph-ready"
    fi
    [ -f "$prefix/.zeph-dressed" ] || "$here/wine-dress.sh" "$prefix" || exit 125
    exec 9>&-
fi

if [ $fresh -eq 0 ]; then
    export WINEPREFIX=$prefix
    exec wine "$@"
fi

copy=$(mktemp -d "${TMPDIR:-/tmp}/zeph-wine.XXXXXX") || exit 125
cp -a --reflink=auto "$prefix/." "$copy/" || { rm -rf "$copy"; exit 125; }
export WINEPREFIX=$copy
if [ $netns -eq 1 ]; then
    unshare --user --map-root-user --net true 2>/dev/null ||
        { echo "wine-run.sh: no user and network namespace allowed here" >&2; rm -rf "$copy"; exit 125; }
    # The wineserver starts inside the namespace with the program, and ends
    # with it: nothing of the copy outlives the run.
    unshare --user --map-root-user --net bash -c \
        'ip link set lo up && wine "$@"; rc=$?; wineserver -k 2>/dev/null; wineserver -w; exit $rc' \
        wine-run "$@"
    rc=$?
else
    wine "$@"
    rc=$?
    wineserver -k 2>/dev/null
    wineserver -w
fi
if [ "${ZEPH_KEEP_PREFIX:-0}" = 1 ]; then
    echo "wine-run.sh: the prefix is kept in $copy" >&2
else
    rm -rf "$copy"
fi
exit $rc
