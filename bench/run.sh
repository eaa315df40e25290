#!/usr/bin/env bash
# Runs every benchmark in the given build folder on data made in a temporary folder; prints
# figures, never a pass or fail.
set -euo pipefail
dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$dir/bench_listing" "$work"
