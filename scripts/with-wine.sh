#!/usr/bin/env bash
# with-wine.sh BUILD_DIR COMMAND...: runs COMMAND with a Wine session for the
# Windows build in BUILD_DIR: its own prefix, one wineserver kept alive for
# the whole run (each program then starts in a fraction of a second), and a
# private Xvfb display, since windows, dialogs and OLE need one.
set -eu
build=$(cd "$1" && pwd)
shift

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
cleanup() {
  wineserver -k >/dev/null 2>&1 || :
  [ -z "${xvfb:-}" ] || kill "$xvfb" 2>/dev/null || :
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "with-wine: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

mkdir -p "$WINEPREFIX"
setsid wineserver -p >/dev/null 2>&1 </dev/null &
if [ ! -f "$WINEPREFIX/.velmora-ready" ]; then
  echo "with-wine: making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null
  touch "$WINEPREFIX/.velmora-ready"
fi
# Start Wine's services now, detached from any caller's output.
wineboot >/dev/null 2>&1 </dev/null || :

"$@"
