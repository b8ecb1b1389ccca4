#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs every test; then builds plain Release trees with the tests, with GCC and
# with Clang (built, not run: warnings that only -O3 or one compiler raises); then
# the fuzz targets (clang, libFuzzer) over their seeds plus a short bounded run;
# then the ThreadSanitizer suites (label tsan); then the 32-bit Windows suites
# (mingw-w64), each test program under Wine, whose tree builds in the
# background, at a lower priority, while the sanitizer tests run.
# Exit status is non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 4)
status=0
passed=0
failed=0
summary=()

./scripts/install-deps.sh || { echo "test.sh: dependency install failed" >&2; exit 1; }

# run_suite NAME CTEST_ARGS...: runs ctest, adds its counts to the totals.
run_suite() {
    local name=$1
    shift
    local log
    log=$(mktemp)
    ctest "$@" --output-on-failure -j"$jobs" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    local total=0 bad=0
    if [ -n "$line" ]; then
        bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
    elif [ "$rc" -ne 0 ]; then
        bad=1 total=1
    fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    summary+=("$name: $((total - bad)) passed, $bad failed")
    [ "$rc" -eq 0 ] || status=1
    rm -f "$log"
}

build() {
    local preset=$1
    cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" -j"$jobs"
}

# 1. Sanitizer build and every test. The Windows tree (step 5) builds beside
#    the tests, niced: they leave cores idle while they wait on the network.
win32_log=$(mktemp)
win32_pid=
if build asan; then
    (nice -n 10 cmake --preset win32 >/dev/null &&
        nice -n 10 cmake --build --preset win32 -j"$jobs") >"$win32_log" 2>&1 &
    win32_pid=$!
    run_suite "asan" --test-dir build/asan
else
    summary+=("asan: build failed")
    status=1
fi

# 2. Plain optimised builds with the tests on, as a newcomer's first
#    `cmake -DCMAKE_BUILD_TYPE=Release` makes them with GCC and with Clang
#    (each compiler has warnings of its own): built only.
# plain_build NAME DIR [VAR=VALUE...]: configures and builds DIR, the
#    variables set for both steps (CC, CXX).
plain_build() {
    local name=$1 dir=$2
    shift 2
    local start
    start=$(date +%s)
    if env "$@" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        env "$@" cmake --build "$dir" -j"$jobs"; then
        summary+=("$name: ok, $(($(date +%s) - start)) s")
    else
        summary+=("$name: failed, $(($(date +%s) - start)) s")
        status=1
    fi
}
plain_build "plain Release build" build/plain-release
plain_build "plain Release build (clang)" build/plain-release-clang CC=clang CXX=clang++

# 3. Fuzz targets: seeds plus a short bounded run each.
if build fuzz; then
    if [ -n "$(ctest --test-dir build/fuzz -N -L fuzz | grep -E '^ *Test +#')" ]; then
        run_suite "fuzz" --test-dir build/fuzz -L fuzz
    fi
else
    summary+=("fuzz: build failed")
    status=1
fi

# 4. ThreadSanitizer suites, once there are any.
cmake --preset tsan >/dev/null || status=1
if [ -n "$(grep -rl --include=CMakeLists.txt -E 'LABELS[^)]*\btsan\b' tests 2>/dev/null)" ]; then
    if cmake --build --preset tsan -j"$jobs"; then
        run_suite "tsan" --test-dir build/tsan -L tsan
    else
        summary+=("tsan: build failed")
        status=1
    fi
fi

# 5. The Windows build (i686, PE32) and its suites, each program under Wine;
#    its road drives the Windows node with build/asan's zeph_road and localnet.
waited=$(date +%s)
if [ -n "$win32_pid" ] && wait "$win32_pid"; then
    start=$(date +%s)
    # Under Wine a case that fails is run once more before it counts: Wine's
    # sockets and timers add timing the Linux runs do not have.
    run_suite "win32 (Wine)" --preset win32 --repeat until-pass:2
    summary[-1]="${summary[-1]}; build waited for $((start - waited)) s, tests $(($(date +%s) - start)) s"
else
    tail -n 40 "$win32_log"
    summary+=("win32: build failed (see above)")
    status=1
fi
rm -f "$win32_log"

echo
echo "== test.sh summary =="
for line in "${summary[@]}"; do echo "  $line"; done
echo "total: $passed passed, $failed failed"
exit $status
