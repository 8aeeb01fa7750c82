#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build first, then the
# Windows build with its tests under Wine.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake --preset native
cmake --build --preset native
ctest --preset native

cmake --preset windows
cmake --build --preset windows
scripts/with-wine.sh build/windows ctest --preset windows
