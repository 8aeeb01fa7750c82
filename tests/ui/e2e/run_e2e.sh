#!/usr/bin/env bash
# run_e2e.sh SCENARIO BUILD_DIR DRIVER_EXE VELMORA_EXE
# One end-to-end scenario: velmora.exe and its driver in a Wine desktop
# (which draws captions, so the close button exists and screenshots show the
# frame), in this scenario's own Wine session: its own Xvfb, so scenarios
# running side by side do not share the keyboard focus, and its own prefix,
# copied from one made once per build. Screenshots, the driver's log and the
# files it wrote stay in BUILD_DIR/tests/ui/e2e/SCENARIO (screenshots as PNG,
# taken with ImageMagick's import from the X server). Exit 0 pass, 77 skip,
# else fail.
set -eu
scenario=$1
build=$(cd "$2" && pwd)
driver=$3
velmora=$4
session="$(cd "$(dirname "$0")/../../.." && pwd)/scripts/wine-session.sh"
# The host tools the driver runs (the X pointer's image), by their Linux path.
VELMORA_E2E_TOOLS=$(cd "$(dirname "$0")" && pwd)
export VELMORA_E2E_TOOLS

for tool in wine wineboot wineserver Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

root="$build/tests/ui/e2e"
work="$root/$scenario"
rm -rf "$work"
mkdir -p "$work"

windows_path() { printf 'Z:%s' "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\\'; }

status=0
"$session" --prefix "$work-prefix" --template "$root/prefix-template" --display --server -- \
  timeout 200 wine explorer /desktop=velmora-e2e,800x600 \
  "$(windows_path "$driver")" "$scenario" "$(windows_path "$velmora")" "$(windows_path "$work")" \
  >"$work/wine.log" 2>&1 </dev/null || status=$?

cat "$work/driver.log" 2>/dev/null || echo "no driver log (wine exit status $status)"
result=$(cat "$work/result" 2>/dev/null || echo "no result")
case "$result" in
  pass) exit 0 ;;
  skip*) exit 77 ;;
  *) echo "scenario $scenario: $result (wine exit status $status)"; exit 1 ;;
esac
