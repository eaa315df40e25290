#!/usr/bin/env bash
# Makes app/resources/splash.jpg, the picture of the splash and About windows: a baseline JPEG of
# 306 by 246 pixels, three colour components, JFIF 1.01 at 96 dpi, with the client's name, a
# one-line description and the version of the top-level CMakeLists.txt. Run it again when the
# version changes; it checks the header of what it wrote and fails if anything is off.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/app/resources/splash.jpg}

version=$(sed -n 's/^project(Wrenfield VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "make-splash: no project(Wrenfield VERSION ...) in CMakeLists.txt" >&2; exit 1; }

fonts=/usr/share/fonts/truetype/dejavu
bold=$fonts/DejaVuSans-Bold.ttf
book=$fonts/DejaVuSans.ttf
for font in "$bold" "$book"; do
  [ -f "$font" ] || { echo "make-splash: missing $font (fonts-dejavu-core)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A sky-blue gradient with a plain envelope, a small bird on its flap and three lines of text.
convert -size 306x246 gradient:'#1d4f7a-#7fb3d9' \
  -fill '#f4f1e8' -stroke '#1d3850' -strokewidth 2 -draw 'rectangle 103,28 203,92' \
  -fill none -draw 'polyline 103,28 153,66 203,28' \
  -draw 'line 103,92 140,57' -draw 'line 203,92 166,57' \
  -stroke none -fill '#7a4a26' -draw 'ellipse 164,22 13,8 0,360' \
  -draw 'circle 176,15 176,20' -draw 'polygon 152,20 140,12 144,24' \
  -fill '#e0a040' -draw 'polygon 181,14 188,16 181,18' \
  -fill '#1d1d1d' -draw 'circle 177,14 177,15' \
  -fill '#7a4a26' -stroke '#7a4a26' -strokewidth 1 -draw 'line 162,29 160,34' -draw 'line 167,29 167,34' \
  -stroke none -font "$bold" -pointsize 36 -fill white -gravity north -annotate +0+108 'Wrenfield' \
  -font "$book" -pointsize 13 -annotate +0+158 'A desktop mail client for one user' \
  -pointsize 12 -fill '#eef4fa' -annotate +0+196 "Version $version" \
  "$tmp/splash.png"

convert "$tmp/splash.png" -strip -colorspace sRGB -type TrueColor \
  -sampling-factor 2x2,1x1,1x1 -interlace none -quality 92 \
  -density 96 -units PixelsPerInch "JPEG:$tmp/splash.jpg"

# Check the header: JFIF 1.01, 96 x 96 dots per inch, a baseline frame of 306 x 246, 3 components.
/usr/bin/python3 - "$tmp/splash.jpg" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
def fail(why):
    sys.exit("make-splash: " + why)
if data[:2] != b"\xff\xd8":
    fail("not a JPEG")
pos, jfif, frame = 2, None, None
while pos + 4 <= len(data) and frame is None:
    if data[pos] != 0xFF:
        fail("bad marker at %d" % pos)
    marker = data[pos + 1]
    length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
    body = data[pos + 4:pos + 2 + length]
    if marker == 0xE0 and body[:5] == b"JFIF\0":
        jfif = body
    elif 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
        frame = (marker, body)
    pos += 2 + length
if jfif is None:
    fail("no JFIF segment")
major, minor, units, xd, yd = struct.unpack(">BBBHH", jfif[5:12])
if (major, minor) != (1, 1):
    fail("JFIF %d.%02d, want 1.01" % (major, minor))
if (units, xd, yd) != (1, 96, 96):
    fail("density %d %dx%d, want 96x96 dpi" % (units, xd, yd))
if frame is None or frame[0] != 0xC0:
    fail("not a baseline (SOF0) frame")
precision, height, width, components = struct.unpack(">BHHB", frame[1][:6])
if (width, height, components, precision) != (306, 246, 3, 8):
    fail("frame %dx%d, %d components, %d bits" % (width, height, components, precision))
print("JFIF 1.01, 96x96 dpi, SOF0 baseline, 306x246, 3 components")
PY

mv "$tmp/splash.jpg" "$out"
echo "wrote $out (version $version)"
