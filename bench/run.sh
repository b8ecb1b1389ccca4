#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program (bench_*),
# or only those named on the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
if [ $# -gt 0 ]; then
    names=("$@")
else
    mapfile -t names < <(find build/release/bench -type f -executable -name 'bench_*' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
    exe=$(find build/release/bench -type f -executable -name "$name" | head -n 1)
    [ -n "$exe" ] || { echo "no benchmark named $name" >&2; exit 1; }
    echo "== $name"
    "$exe"
done
