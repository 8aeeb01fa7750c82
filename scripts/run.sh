#!/usr/bin/env bash
# Sets up, builds and starts Velmora's window program, velmora.exe: on Linux
# under Wine, on the display you are using (its Wine prefix lives in the
# build folder); on Windows directly. Arguments, when given, go to the
# command-line companion instead: scripts/run.sh FOLDER OUTPUT.
set -eu
cd "$(dirname "$0")/.."

case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*)
    # On Windows the host's own compiler builds it and it runs as it is.
    cmake -S . -B build/host -DVELMORA_BUILD_TESTS=OFF >/dev/null
    cmake --build build/host --config Release --target velmora
    exe=$(find build/host -name velmora.exe -print -quit)
    exec "$exe"
    ;;
esac

scripts/setup.sh

if [ $# -gt 0 ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native --target velmora-export
  exec build/native/cli/velmora-export "$@"
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no display: the window needs one (set DISPLAY, or use xvfb-run to run it unseen)" >&2
  exit 1
fi
build=build/windows
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmora
# wine-run.sh makes the build's Wine prefix on first use and uses DISPLAY.
exec "$build/wine-run.sh" "$build/ui/velmora.exe"
