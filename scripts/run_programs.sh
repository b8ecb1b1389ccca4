#!/usr/bin/env bash
# The programs' road on this machine: the packed installer program installs
# the product silently into a fresh machine root, the client logs in and its
# node logs in to localnet's gateway, the client's update check starts the
# updater, which replaces the client and starts it again, the uninstall
# entry removes the product, and nothing is left running. It runs the
# lifecycle test's road (tests/e2e/lifecycle) in a network namespace of its
# own (as root, or in a user namespace where the system allows one) and
# prints one line per step. Exits non-zero naming the step that failed.
#
# run_programs.sh windows [--images FOLDER]: the same life on Windows under
# Wine and an Xvfb of its own, driven through the programs' windows
# (scripts/road_programs_windows.sh): the win32 tree's installer file and
# kqdrive.exe, the road's driver and localnet from this optimised tree. Each
# screen is a PNG in the run's folder; --images copies them into FOLDER too
# (docs/images: ./run.sh programs windows --images docs/images).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=${ZEPH_JOBS:-3}
build=build/programs
limit=180
windows=0
images=()
if [ "${1:-}" = windows ]; then
    windows=1
    shift
    if [ "${1:-}" = --images ] && [ -n "${2:-}" ]; then
        mkdir -p "$2" && images=(--images "$(realpath "$2")")
    elif [ $# -gt 0 ]; then
        echo "usage: run_programs.sh [windows [--images FOLDER]]" >&2
        exit 2
    fi
fi

./scripts/install-deps.sh || { echo "run_programs.sh: dependency install failed" >&2; exit 1; }

echo "== building the programs and the road ($build, optimised) =="
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZEPH_BUILD_BENCH=OFF \
        >/dev/null || { echo "run_programs.sh: configure failed" >&2; exit 1; }
fi
if [ $windows -eq 1 ]; then
    cmake --build "$build" --target lifecycle_windows_road localnet_program -j"$jobs" >/dev/null 2>&1 ||
        { echo "run_programs.sh: build failed; see: cmake --build $build --target lifecycle_windows_road" >&2
          exit 1; }
    echo "== building the Windows programs (preset win32: dist/KQVelmoraSetup.exe, kqdrive.exe) =="
    { cmake --preset win32 >/dev/null &&
        cmake --build --preset win32 -j"$jobs" --target KQVelmoraSetup_dist kqdrive >/dev/null; } ||
        { echo "run_programs.sh: Windows build failed; see: cmake --build --preset win32" >&2; exit 1; }
    # The prepared Wine prefix, made and dressed once (kqdrive ends at once).
    ./scripts/wine-run.sh "$PWD/build/win32/wine" build/win32/tools/kqdrive/kqdrive.exe </dev/null >/dev/null ||
        { echo "run_programs.sh: no Wine prefix in build/win32/wine" >&2; exit 1; }
    work=$(mktemp -d /tmp/zeph_programs_windows.XXXXXX)
    echo "== the road on Windows under Wine (at most 240s) =="
    ./scripts/road_programs_windows.sh "$build" build/win32 "$work" "${images[@]}" 2>&1 |
        sed -u -e 's/^road: FAILED /run_programs.sh: failed at /' -e 's/^road: /  /'
    rc=${PIPESTATUS[0]}
    if [ "$rc" -eq 0 ]; then
        echo "== the programs' road on Windows: done; screens and logs in $work =="
        exit 0
    fi
    echo "run_programs.sh: the road on Windows failed (exit $rc); what it saw is in $work" >&2
    exit 1
fi
cmake --build "$build" --target e2e_lifecycle_tests -j"$jobs" >/dev/null 2>&1 ||
    { echo "run_programs.sh: build failed; see: cmake --build $build --target e2e_lifecycle_tests" >&2
      exit 1; }

log=$(mktemp /tmp/zeph_programs.XXXXXX)
trap 'rm -f "$log"' EXIT
echo "== the road (at most ${limit}s) =="
timeout --kill-after=10 "$limit" "$build/tests/e2e/lifecycle/e2e_lifecycle_tests" \
    --gtest_filter=Lifecycle.InstallRunUpdateUninstall >"$log" 2>&1 &
road=$!
# The road's lines as they come.
tail -n +1 -f --pid="$road" "$log" | grep --line-buffered '^road: ' | sed -u 's/^road: /  /'
wait "$road"
rc=$?

if [ "$rc" -eq 0 ]; then
    echo "== the programs' road: done =="
    exit 0
fi
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "run_programs.sh: the road did not end within ${limit}s" >&2
fi
echo "== the road failed; what it saw ==" >&2
grep -E -A6 'Failure$' "$log" | grep -v '^--$' | sed 's/^/  /' >&2
step=$(grep -o -m1 'step [0-9][^:]*' "$log")
echo "run_programs.sh: failed${step:+ at $step}" >&2
exit 1
