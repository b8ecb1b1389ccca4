#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program (bench_*), or
# only those named on the command line, then prints one table of the goals
# they report (their RATIO lines), the machine and the total time, and writes
# the same to bench/results/<date>.json. Programs under a helpers/ folder are
# started by a benchmark, never on their own.
#
# A name given more than once runs that many times; each row then shows the
# run with the median ratio. Exits 0 unless a program fails to run (a
# non-zero exit or a crash); a goal that is missed is a row of the table,
# not a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
if [ $# -gt 0 ]; then
    names=("$@")
else
    mapfile -t names < <(find build/release/bench -type f -executable -name 'bench_*' -not -path '*/helpers/*' -printf '%f\n' | sort)
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
for name in "${names[@]}"; do
    exe=$(find build/release/bench -type f -executable -name "$name" -not -path '*/helpers/*' | head -n 1)
    [ -n "$exe" ] || { echo "no benchmark named $name" >&2; exit 1; }
    echo "== $name"
    rc=0
    "$exe" 2>&1 | tee -a "$logs/$name.log" || rc=${PIPESTATUS[0]}
    # A name given more than once runs again; its worst exit status counts.
    if [ ! -f "$logs/$name.rc" ] || [ "$rc" -ne 0 ]; then
        echo "$rc" >"$logs/$name.rc"
    fi
    [ "$rc" -eq 0 ] || failed+=("$name")
done
total=$(($(date +%s) - start))
mapfile -t names < <(printf '%s\n' "${names[@]}" | awk '!seen[$0]++')

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
cores=$(nproc)
kernel=$(uname -sr)
fs=$(stat -f -c %T .)
when=$(date -u +%Y-%m-%dT%H:%M:%SZ)

# One row per area and measure: the median of its RATIO lines when a program
# printed the same one more than once; a failed figure stays failed.
rows=$(for name in "${names[@]}"; do
    grep -h '^RATIO ' "$logs/$name.log" | awk -v prog="$name" '{print prog, $0}' || true
done | awk '
{
    key = $1 " " $3 " " $4
    if (!(key in n)) { order[++keys] = key; goal[key] = $8 }
    if ($5 == "failed") { bad[key] = 1; next }
    i = ++n[key]; ours[key, i] = $5; ref[key, i] = $6; ratio[key, i] = $7
}
END {
    for (k = 1; k <= keys; k++) {
        key = order[k]; m = n[key] + 0
        if (m == 0) { print key, "failed", "failed", "failed", goal[key], "failed"; continue }
        # insertion sort by ratio; the median row gives all three figures
        for (i = 1; i <= m; i++) idx[i] = i
        for (i = 2; i <= m; i++) for (j = i; j > 1 && ratio[key, idx[j]] < ratio[key, idx[j-1]]; j--) {
            t = idx[j]; idx[j] = idx[j-1]; idx[j-1] = t
        }
        mid = idx[int((m + 1) / 2)]
        r = ratio[key, mid]; g = goal[key]
        limit = substr(g, 3) + 0
        met = (substr(g, 1, 2) == "<=") ? (r <= limit) : (r >= limit)
        print key, ours[key, mid], ref[key, mid], r, g, (met ? "met" : "missed")
    }
}')

echo
echo "== goals (RATIO lines; for <= goals the ratio is our time over the reference's, for >= our rate over the reference's)"
printf '%-22s %-12s %-42s %12s %12s %8s %7s %s\n' program area measure ours reference ratio goal result
if [ -n "$rows" ]; then
    while read -r prog area measure ours ref ratio goal result; do
        printf '%-22s %-12s %-42s %12s %12s %8s %7s %s\n' "$prog" "$area" "$measure" "$ours" "$ref" "$ratio" "$goal" "$result"
    done <<<"$rows"
fi
for name in "${names[@]}"; do
    if ! grep -q '^RATIO ' "$logs/$name.log"; then
        printf '%-22s (no goals reported)\n' "$name"
    fi
done
met=$(grep -c ' met$' <<<"$rows" || true)
missed=$(grep -c ' missed$' <<<"$rows" || true)
bad=$(grep -c ' failed$' <<<"$rows" || true)
echo "goals met $met, missed $missed, failed $bad"
echo "machine: $cpu; $cores cores; $kernel; bench folder $(pwd) on $fs"
echo "total time ${total} s"
if [ ${#failed[@]} -gt 0 ]; then
    echo "programs that failed to run: ${failed[*]}"
fi

mkdir -p bench/results
out="bench/results/$(date -u +%Y-%m-%dT%H%M%SZ).json"
json_str() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
json_num() { if [ "$1" = failed ]; then printf 'null'; else printf '%s' "$1"; fi; }
{
    printf '{\n  "date": %s,\n' "$(json_str "$when")"
    printf '  "machine": {"cpu": %s, "cores": %s, "kernel": %s, "bench_folder_fs": %s},\n' \
        "$(json_str "$cpu")" "$cores" "$(json_str "$kernel")" "$(json_str "$fs")"
    printf '  "total_seconds": %s,\n  "programs": [' "$total"
    sep=""
    for name in "${names[@]}"; do
        printf '%s\n    {"name": %s, "exit": %s}' "$sep" "$(json_str "$name")" "$(cat "$logs/$name.rc")"
        sep=","
    done
    printf '\n  ],\n  "ratios": ['
    sep=""
    if [ -n "$rows" ]; then
        while read -r prog area measure ours ref ratio goal result; do
            printf '%s\n    {"program": %s, "area": %s, "measure": %s, "ours": %s, "reference": %s, "ratio": %s, "goal": %s, "result": %s}' \
                "$sep" "$(json_str "$prog")" "$(json_str "$area")" "$(json_str "$measure")" \
                "$(json_num "$ours")" "$(json_num "$ref")" "$(json_num "$ratio")" \
                "$(json_str "$goal")" "$(json_str "$result")"
            sep=","
        done <<<"$rows"
    fi
    printf '\n  ]\n}\n'
} >"$out"
echo "results in $out"
[ ${#failed[@]} -eq 0 ]
