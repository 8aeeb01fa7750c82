#!/usr/bin/env bash
# Sets up, builds and starts Velmora. Arguments, when given, go to the
# command-line companion instead: scripts/run.sh FOLDER OUTPUT.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target velmora-export
if [ $# -gt 0 ]; then
  exec build/native/cli/velmora-export "$@"
fi
exec build/native/cli/velmora-export --help
