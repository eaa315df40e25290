#!/usr/bin/env bash
# Makes the client's own pictures in app/resources: the program icon (wrenfield.svg and
# wrenfield.png at 48 and 128 pixels, plus wrenfield-<size>.png for the icon theme) and the tree's
# 16 by 16 folder picture (folder16.png). Simple drawings of our own; run once, keep the results.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/app/resources}
mkdir -p "$dir"

# The program icon: a white envelope on a blue rounded square with a small brown bird on the flap.
cat >"$dir/wrenfield.svg" <<'SVG'
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="22" ry="22" fill="#2a6496"/>
  <rect x="18" y="40" width="92" height="62" fill="#f4f1e8" stroke="#1d3850" stroke-width="4"/>
  <polyline points="18,40 64,76 110,40" fill="none" stroke="#1d3850" stroke-width="4"/>
  <line x1="18" y1="102" x2="52" y2="67" stroke="#1d3850" stroke-width="3"/>
  <line x1="110" y1="102" x2="76" y2="67" stroke="#1d3850" stroke-width="3"/>
  <ellipse cx="80" cy="30" rx="15" ry="10" fill="#7a4a26"/>
  <circle cx="94" cy="22" r="7" fill="#7a4a26"/>
  <polygon points="66,26 52,16 57,32" fill="#7a4a26"/>
  <polygon points="100,20 109,23 100,26" fill="#e0a040"/>
  <circle cx="95" cy="20" r="1.6" fill="#1d1d1d"/>
</svg>
SVG

for size in 16 32 48 64 128 256; do
  convert -background none -density 300 "$dir/wrenfield.svg" -resize "${size}x${size}" \
    -define png:exclude-chunks=date,time "PNG32:$dir/wrenfield-$size.png"
done
cp "$dir/wrenfield-48.png" "$dir/wrenfield.png"

# The folder picture: a yellow folder with a darker tab and outline, transparent around it.
convert -size 16x16 xc:none \
  -fill '#e8b830' -stroke '#8a6510' -strokewidth 1 \
  -draw 'polygon 1,3 6,3 7,4 14,4 14,13 1,13' \
  -fill '#f6d560' -stroke '#8a6510' -draw 'polygon 1,6 14,6 14,13 1,13' \
  -stroke none -fill '#fbe89a' -draw 'line 2,7 13,7' \
  -define png:exclude-chunks=date,time "PNG32:$dir/folder16.png"

for file in "$dir"/wrenfield-*.png "$dir/folder16.png"; do
  identify -format '%f %wx%h\n' "$file"
done
