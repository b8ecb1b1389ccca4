#!/usr/bin/env bash
# The node's main road on this machine: installs what is missing, builds the
# optimised library and programs, then runs one deployment job end to end:
# every operator service of localnet in one process, a node host loading
# libzeph_client.so as the client does, a job from seed peers, a job from an
# HTTP origin, the first content fetched back encrypted until the node reports
# its upload, the switch off and on, stop and shutdown. It runs in a private
# network namespace when the system allows one (nothing leaves it; ports 80
# and 12345 are free there), else on 127.0.0.1. Ctrl-C stops it early.
#
# ./run.sh programs: the product's whole life instead (scripts/run_programs.sh).
# ./run.sh programs windows [--images FOLDER]: that life on Windows under Wine,
# driven through the programs' windows, a PNG of each screen.
# ./run.sh windows: the same road with the Windows node (zeph_client.dll built
# for 32-bit Windows, its host under Wine).
set -uo pipefail
cd "$(dirname "$0")"

if [ "${1:-}" = programs ]; then
    shift
    exec ./scripts/run_programs.sh "$@"
fi

jobs=3
windows=0
[ "${1:-}" = windows ] && windows=1

./scripts/install-deps.sh || { echo "run.sh: dependency install failed" >&2; exit 1; }

echo "== building (preset run) =="
cmake --preset run >/dev/null && cmake --build --preset run -j"$jobs" >/dev/null ||
    { echo "run.sh: build failed; see: cmake --build --preset run" >&2; exit 1; }
build=$PWD/build/run
if [ $windows -eq 1 ]; then
    echo "== building (preset win32: zeph_client.dll, zeph_host.exe) =="
    { cmake --preset win32 >/dev/null && cmake --build --preset win32 -j"$jobs" --target zeph_client zeph_host >/dev/null; } ||
        { echo "run.sh: Windows build failed; see: cmake --build --preset win32" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/zeph_run.XXXXXX)
# The node allocates its data files in full: 512 MiB each.
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt 1048576 ]; then
    echo "run.sh: $work has $((free_kib / 1024)) MiB free; the road needs 1 GiB" >&2
    rmdir "$work"
    exit 1
fi

road=("$build/tools/zeph_road/zeph_road" --localnet "$build/localnet/localnet"
      --host "$build/tools/zeph_host/zeph_host" --lib "$build/node/libzeph_client.so"
      --work "$work" --size-a 64 --size-b 16 --fetches 2 --show)

if [ $windows -eq 1 ]; then
    echo "== the road with the Windows node, its host under Wine =="
    ./scripts/road_windows.sh "$build" build/win32 "$work" --size-a 64 --size-b 16 --fetches 2 --show
elif unshare --user --map-root-user --net true 2>/dev/null; then
    echo "== the road, in a private network namespace =="
    unshare --user --map-root-user --net "${road[@]}" --lo-up
else
    echo "== the road, on 127.0.0.1 (no private network namespace allowed here) =="
    echo "   a service whose fixed port (80, 12345) is taken runs elsewhere, with a note"
    "${road[@]}"
fi
rc=$?
echo
if [ $rc -eq 0 ]; then
    echo "run.sh: done; everything the node wrote is in $work"
else
    echo "run.sh: the road failed (exit $rc); what the node wrote is in $work" >&2
fi
exit $rc
