#!/usr/bin/env bash
# road_windows.sh LINUX_BUILD WIN32_BUILD WORK|--temp [ROAD OPTIONS...]
# The road of one deployment job (tools/zeph_road) with the Windows node:
# zeph_road and localnet from the Linux tree LINUX_BUILD, zeph_host.exe and
# zeph_client.dll from the win32 tree, the host under Wine in a prefix of its
# own (WIN32_BUILD/wine-road). Wine's sockets belong to its wineserver, so the
# prefix's server is ended before and after, and one started inside the
# road's network namespace serves the host there. Runs in a private network
# namespace when the system allows one, else on 127.0.0.1. With --temp the
# node's files go to a new temporary folder, removed when the road passes.
set -uo pipefail
linux=$(realpath "$1")
win=$(realpath "$2")
work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

for f in "$linux/tools/zeph_road/zeph_road" "$linux/localnet/localnet" \
    "$win/tools/zeph_host/zeph_host.exe" "$win/node/zeph_client.dll"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "road_windows.sh: $f is not built" >&2; exit 2; }
done
temp=0
if [ "$work" = --temp ]; then
    work=$(mktemp -d /tmp/zeph_windows_road.XXXXXX)
    temp=1
fi
prefix=$win/wine-road
end_wineserver() { WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; }
end_wineserver
trap end_wineserver EXIT

road=("$linux/tools/zeph_road/zeph_road" --localnet "$linux/localnet/localnet"
      --runner "$here/wine-run.sh" --runner "$prefix"
      --host "$win/tools/zeph_host/zeph_host.exe" --lib "$win/node/zeph_client.dll"
      --work "$work" "$@")
if unshare --user --map-root-user --net true 2>/dev/null; then
    unshare --user --map-root-user --net "${road[@]}" --lo-up
else
    echo "   (on 127.0.0.1: no private network namespace allowed here)"
    "${road[@]}"
fi
rc=$?
[ $rc -eq 0 ] && [ $temp -eq 1 ] && rm -rf "$work"
exit $rc
