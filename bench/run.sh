#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program (bench_*),
# or only those named on the command line. Programs under a helpers/ folder
# are started by a benchmark, never on their own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
if [ $# -gt 0 ]; then
    names=("$@")
else
    mapfile -t names < <(find build/release/bench -type f -executable -name 'bench_*' -not -path '*/helpers/*' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
    exe=$(find build/release/bench -type f -executable -name "$name" -not -path '*/helpers/*' | head -n 1)
    [ -n "$exe" ] || { echo "no benchmark named $name" >&2; exit 1; }
    echo "== $name"
    "$exe"
done
