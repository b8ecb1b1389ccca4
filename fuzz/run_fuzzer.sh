#!/usr/bin/env bash
# run_fuzzer.sh TARGET SEED_DIR SECONDS
# Replays the seed corpus, then fuzzes for SECONDS. New inputs go to a
# temporary folder so the seeds in the tree never change.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
dirs=("$work/corpus")
[ -d "$seeds" ] && dirs+=("$seeds")
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dirs[@]}"
