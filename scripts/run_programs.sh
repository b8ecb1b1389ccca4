#!/usr/bin/env bash
# The programs' road on this machine: the packed installer program installs
# the product silently into a fresh machine root, the client logs in and its
# node logs in to localnet's gateway, the client's update check starts the
# updater, which replaces the client and starts it again, the uninstall
# entry removes the product, and nothing is left running. It runs the
# lifecycle test's road (tests/e2e/lifecycle) in a network namespace of its
# own (as root, or in a user namespace where the system allows one) and
# prints one line per step. Exits non-zero naming the step that failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=${ZEPH_JOBS:-3}
build=build/programs
limit=180

./scripts/install-deps.sh || { echo "run_programs.sh: dependency install failed" >&2; exit 1; }

echo "== building the programs and the road ($build, optimised) =="
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZEPH_BUILD_BENCH=OFF \
        >/dev/null || { echo "run_programs.sh: configure failed" >&2; exit 1; }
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
