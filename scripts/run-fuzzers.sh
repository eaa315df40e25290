#!/usr/bin/env bash
# Runs every fuzz target for a short while on its corpus from tests/data; any crash fails.
set -euo pipefail
dir=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$dir"/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
passed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="$root/tests/data/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true
  # The viewer shows the bodies the mail reader makes: it starts from the mail corpus too.
  if [ "$name" = fuzz_viewer ]; then cp -r "$root/tests/data/mail"/. "$corpus"/ 2>/dev/null || true; fi
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$corpus" \
    >"$corpus.log" 2>&1 || { tail -n 40 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
  passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
