#!/usr/bin/env bash
# with-wine.sh BUILD_DIR COMMAND...: runs COMMAND with a Wine session for the
# Windows build in BUILD_DIR: its own prefix, one wineserver kept alive for
# the whole run (each program then starts in a fraction of a second), and a
# private Xvfb display, since windows, dialogs and OLE need one.
set -eu
build=$(cd "$1" && pwd)
shift
exec "$(dirname "$0")/wine-session.sh" --prefix "$build/wineprefix" --display --server -- "$@"
