#!/usr/bin/env bash
# road_programs_windows.sh LINUX_BUILD WIN32_BUILD WORK [--images FOLDER]
# The product's whole life on Windows under Wine, driven through its windows
# (tests/e2e/lifecycle/windows_road.cpp): localnet and the road's driver from
# the Linux tree LINUX_BUILD, dist/KQVelmoraSetup.exe and kqdrive.exe from
# the win32 tree, the Windows programs in a copy of its prepared Wine prefix.
# Runs in a private network namespace (the wineserver starts inside it with
# the prefix's first program); windows go to the test run's Xvfb when
# ZEPH_XVFB_STATE names a running one, else to an Xvfb of its own. WORK is
# emptied first and keeps a PNG of each screen and the programs' logs; the
# prefix is removed when the road passes. At most 4 minutes.
set -uo pipefail
linux=$(realpath "$1")
win=$(realpath "$2")
work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
limit=240

road=$linux/tests/e2e/lifecycle/lifecycle_windows_road
for f in "$road" "$linux/localnet/localnet" "$win/dist/KQVelmoraSetup.exe" \
    "$win/tools/kqdrive/kqdrive.exe"; do
    [ -e "$f" ] || { echo "road_programs_windows.sh: $f is not built" >&2; exit 2; }
done
unshare --user --map-root-user --net true 2>/dev/null ||
    { echo "road_programs_windows.sh: the road needs a network namespace (run as root, or allow user namespaces)" >&2
      exit 2; }

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# The road's prefix: a copy of the prepared one no test runs in (made, with
# its windows' frames, the first time).
"$here/wine-run.sh" --copy-to "$work/prefix" "$win/wine-clean" || exit 2
state=${ZEPH_XVFB_STATE:-}
own_xvfb=0
if [ -z "$state" ] || [ ! -f "$state" ] || ! kill -0 "$(cut -d' ' -f2 "$state")" 2>/dev/null; then
    state=$work/xvfb.state
    "$here/xvfb.sh" start "$state" >/dev/null || exit 1
    own_xvfb=1
fi
end_xvfb() { [ $own_xvfb -eq 1 ] && "$here/xvfb.sh" stop "$state"; }
trap end_xvfb EXIT

timeout --kill-after=10 "$limit" unshare --user --map-root-user --net \
    "$road" --localnet "$linux/localnet/localnet" --win32 "$win" --work "$work" \
    --xvfb-state "$state" --lo-up "$@"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "road_programs_windows.sh: the road did not end within ${limit}s" >&2
fi
[ $rc -eq 0 ] && rm -rf "$work/prefix" "$work/update-package" "$work/update-package.zip"
exit $rc
