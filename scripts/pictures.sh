#!/usr/bin/env bash
# Takes the README's pictures anew from the real program under Wine: runs
# the end-to-end scenario "readme" on the Windows build (which it builds
# first) and keeps its four screenshots, the window, the save dialog,
# "Done!" and the folder browser, as PNGs without metadata in docs/pictures/.
# ImageMagick's convert (Debian's imagemagick, which setup.sh installs)
# writes them at its strongest compression.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmora velmora_e2e
bash tests/ui/e2e/run_e2e.sh readme build/windows \
  build/windows/tests/ui/velmora_e2e.exe build/windows/ui/velmora.exe

mkdir -p docs/pictures
for name in window save-dialog message folder-browser; do
  /usr/bin/convert "build/windows/tests/ui/e2e/readme/$name.png" -strip -define png:compression-level=9 "docs/pictures/$name.png"
  echo "docs/pictures/$name.png: $(stat -c %s "docs/pictures/$name.png") bytes"
done
