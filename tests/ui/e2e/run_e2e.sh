#!/usr/bin/env bash
# run_e2e.sh SCENARIO BUILD_DIR DRIVER_EXE VELMORA_EXE
# One end-to-end scenario: velmora.exe and its driver in a Wine desktop
# (which draws captions, so the close button exists and screenshots show the
# frame), in this scenario's own Wine prefix and its own Xvfb. Screenshots,
# the driver's log and the files it wrote stay in
# BUILD_DIR/tests/ui/e2e/SCENARIO (screenshots as PNG, taken with ImageMagick's
# import from the X server). Exit 0 pass, 77 skip, else fail.
set -eu
scenario=$1
build=$(cd "$2" && pwd)
driver=$3
velmora=$4

for tool in wine wineboot wineserver Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

root="$build/tests/ui/e2e"
work="$root/$scenario"
template="$root/prefix-template"
prefix="$work-prefix"
rm -rf "$work" "$prefix"
mkdir -p "$work"

export WINEDEBUG=-all
# No Mono or Gecko installer dialogs when a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WINESERVER

display_dir=$(mktemp -d)
xvfb=
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || :
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || :
  rm -rf "$display_dir" "$prefix"
}
trap cleanup EXIT

# A display of its own: scenarios running side by side must not share the
# keyboard focus.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_dir/display" >/dev/null 2>&1 </dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$display_dir/display" ] && break; sleep 0.1; done
[ -s "$display_dir/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$display_dir/display")"

# The template prefix is made once per build; each scenario then gets its
# own prefix (its own wineserver, so no scenario sees another's windows) as
# hard links to the template's files, with private copies of the files Wine
# rewrites.
(
  flock 9
  if [ ! -f "$template/.velmora-ready" ]; then
    rm -rf "$template"
    mkdir -p "$template"
    WINEPREFIX="$template" timeout 300 wineboot -i >/dev/null 2>&1 </dev/null
    WINEPREFIX="$template" wineserver -w
    touch "$template/.velmora-ready"
  fi
) 9>"$root/prefix-template.lock"
mkdir -p "$prefix"
cp -a "$template"/*.reg "$template"/.update-timestamp "$template"/dosdevices "$prefix"/
cp -al "$template/drive_c" "$prefix/"
for file in "$prefix"/drive_c/windows/*; do
  [ -f "$file" ] && cp --remove-destination "$template/drive_c/windows/${file##*/}" "$file"
done
export WINEPREFIX="$prefix"

windows_path() { printf 'Z:%s' "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\\'; }

setsid wineserver -p >/dev/null 2>&1 </dev/null &
status=0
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
