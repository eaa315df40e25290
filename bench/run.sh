#!/usr/bin/env bash
# Runs every benchmark in the given build folder on data made in a temporary folder; prints
# figures, never a pass or fail.
set -euo pipefail
dir=$1
# A new folder under $TMPDIR (/tmp when unset): the folder benchmark needs about 1.7 GB there.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$dir/bench_folder" "$work"
"$dir/bench_recheck" "$work"
"$dir/bench_link" "$work"
