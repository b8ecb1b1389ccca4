#!/usr/bin/env bash
# wine-run.sh [--fresh] [--netns] PREFIX PROGRAM.exe [ARGS...]
# wine-run.sh --copy-to FOLDER PREFIX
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
# --copy-to FOLDER: runs nothing; makes FOLDER a copy of PREFIX as --fresh
#   makes its copies (for a driver that runs several programs in one prefix).
#
# Windows never reach a real display: DISPLAY is the test run's Xvfb named by
# the state file ZEPH_XVFB_STATE (scripts/xvfb.sh) when it runs, else unset.
set -uo pipefail
fresh=0
netns=0
copy_to=
while [ $# -gt 0 ]; do
    case $1 in
        --fresh) fresh=1; shift ;;
        --netns) netns=1; fresh=1; shift ;;
        --copy-to) copy_to=$2; fresh=1; shift 2 ;;
        *) break ;;
    esac
done
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when the prefix is made; no menu
# entries or icons in the Linux user's home for the links a program saves.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}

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

# copy_prefix FOLDER: FOLDER (new or empty) becomes a copy of PREFIX. PREFIX is
# copied only while no program runs in it (the wrappers give the fresh runs
# a prepared prefix of their own, build/win32/wine-clean): a wineserver
# saving its registry under the copy would tear it.
copy_prefix() {
    mkdir -p "$1" && cp -a --reflink=auto "$prefix/." "$1/" || return 1
    # Wine links Desktop, Documents, Downloads, Templates and the like to
    # $HOME: in the copy they become real folders, so what a program saves
    # or lists there stays in the copy.
    find "$1/drive_c/users" -type l -print0 | while IFS= read -r -d '' folder; do
        rm -f "$folder" && mkdir "$folder"
    done
}

if [ -n "$copy_to" ]; then
    copy_prefix "$copy_to" || { echo "wine-run.sh: cannot copy $prefix to $copy_to" >&2; exit 125; }
    exit 0
fi

copy=$(mktemp -d "${TMPDIR:-/tmp}/zeph-wine.XXXXXX") || exit 125
copy_prefix "$copy" || { rm -rf "$copy"; exit 125; }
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
