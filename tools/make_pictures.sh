#!/bin/sh
# Draws the client's icons, tile logos and placeholder covers into
# htdocs/assets/. The results are committed; run again only to change the
# artwork. Needs ImageMagick 6 (Debian package imagemagick).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/htdocs/assets"
mkdir -p "$out"
im=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The logo: a dark teal disc (a record seen from above) with a kelp frond of
# three strokes rising from its centre, on a transparent ground.
logo() { # size output
  s=$1
  $im -size 512x512 xc:none \
    -fill '#0f3b3a' -draw 'circle 256,256 256,16' \
    -fill none -stroke '#1d6b66' -strokewidth 6 \
    -draw 'circle 256,256 256,70' -draw 'circle 256,256 256,120' \
    -stroke '#7fd6b3' -strokewidth 26 -draw "stroke-linecap round path 'M 256,400 C 200,320 320,250 256,120'" \
    -stroke '#b5f0d2' -strokewidth 18 -draw "stroke-linecap round path 'M 256,330 C 330,300 360,240 350,190'" \
    -draw "stroke-linecap round path 'M 250,260 C 180,240 160,190 170,150'" \
    -fill '#e8fff4' -stroke none -draw 'circle 256,256 256,240' \
    -resize "${s}x${s}" -depth 8 -strip "$2"
}

logo 180 "$out/apple-touch-icon.png"
logo 128 "$out/mstile-70x70.png"
logo 270 "$out/mstile-150x150.png"
logo 558 "$out/mstile-310x310.png"
logo 270 "$tmp/wide.png"
$im -size 558x270 xc:none "$tmp/wide.png" -gravity center -composite "$out/mstile-310x150.png"
for s in 16 32 48; do logo $s "$tmp/icon$s.png"; done
# Home-screen icons of the web app manifest. The maskable one fills its
# square with the disc's colour and keeps the logo inside the central
# circle of 80 % that every mask shape leaves visible.
logo 192 "$out/icon-192.png"
logo 512 "$out/icon-512.png"
logo 400 "$tmp/safe.png"
$im -size 512x512 xc:'#0f3b3a' "$tmp/safe.png" -gravity center -composite \
  -depth 8 -strip "$out/icon-maskable-512.png"
$im "$tmp/icon16.png" "$tmp/icon32.png" "$tmp/icon48.png" "$out/favicon.ico"

# Placeholder covers: monochrome, photograph-like grain and light.
cover() { # size seed output
  $im -seed "$2" -size "$1x$1" plasma:grey80-grey35 -colorspace Gray \
    -blur 0x3 -attenuate 0.6 +noise Gaussian -colorspace Gray \
    \( -size "$1x$1" radial-gradient:white-black \) -compose multiply -composite \
    -quality 85 -strip "$3"
}
cover 552 7 "$out/no-image0.jpg"
cover 640 11 "$out/no-image1.jpg"
# The first paint's copy of the first placeholder, small enough to come
# beside the page's scripts on a slow link.
$im "$out/no-image0.jpg" -resize 128x128 -quality 70 -strip "$out/no-image0-128.jpg"
