#!/usr/bin/env bash
# Draws the application icon (a violet four-pointed star on a dark navy rounded square, as in the
# page's heading) and writes icon.png (256 px) and icon.ico (256 to 16 px). Needs ImageMagick.
# The two files are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"
IM=${IM:-/usr/bin/convert}

# Drawn at 1024 px and scaled down, for smooth edges.
tile="roundrectangle 32,32 991,991 208,208"
star="path 'M 512,136 C 544,400 624,480 888,512 C 624,544 544,624 512,888 C 480,624 400,544 136,512 C 400,480 480,400 512,136 Z'"

"$IM" -size 1024x1024 xc:none \
  \( -size 1024x1024 gradient:'#161c36'-'#0a0e1c' \
     \( -size 1024x1024 xc:black -fill white -draw "$tile" \) -alpha off -compose copy-opacity -composite \) \
  -compose over -composite \
  \( -size 736x736 radial-gradient:'rgba(139,122,237,0.45)'-'rgba(139,122,237,0)' \) \
  -gravity center -compose over -composite \
  \( -size 1024x1024 -define gradient:angle=135 gradient:'#ddd3ff'-'#7c6ae2' \
     \( -size 1024x1024 xc:black -fill white -draw "$star" \) -alpha off -compose copy-opacity -composite \) \
  -compose over -composite \
  -fill none -stroke '#3d4573' -strokewidth 14 -draw "$tile" \
  -resize 256x256 PNG32:icon.png
"$IM" icon.png -define icon:auto-resize=256,64,48,32,16 icon.ico
