#!/bin/sh
# Renders the built-in reaction pictures (72 x 72 palette PNGs) from Debian's colour emoji font
# into src/gui/resources/emoji/. The output is committed; run again only to change the art.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++23 -O2 -o "$tmp/emoji_art" "$root/tools/emoji_art/emoji_art.cpp" $(pkg-config --cflags --libs freetype2 zlib)
mkdir -p "$root/src/gui/resources/emoji"
"$tmp/emoji_art" "$font" "$root/src/gui/resources/emoji"
