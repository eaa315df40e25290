#!/usr/bin/env bash
# Runs every benchmark in the given build folder on data made in a temporary folder; prints
# figures, never a pass or fail.
set -euo pipefail
dir=$1
# A new folder under $TMPDIR (/tmp when unset): the folder benchmark needs about 1.7 GB there.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) processors; $(uptime)"
status=0
"$dir/bench_folder" "$work" || status=1
"$dir/bench_recheck" "$work" || status=1
"$dir/bench_link" "$work" || status=1
# Built only where Qt is.
if [ -x "$dir/bench_window" ]; then
  "$dir/bench_window" "$work" || status=1
fi
echo "machine after: $(uptime)"
exit $status
