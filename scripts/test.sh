#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build first, then the
# companion's Linux release, then the Windows build with its tests under
# Wine.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh

# The layout of every C++ file is the one .clang-format writes.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

cmake --preset native
cmake --build --preset native
ctest --preset native

# The companion's Linux release as a user builds it (CMake, Ninja and a
# compiler): its .deb and .tar.gz must be the same bytes from a second
# build elsewhere. The package's own test runs in the native suite.
cmake --preset linux-release
cmake --build --preset linux-release
scripts/check-reproducible.sh build/linux-release

# The native tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang); any report fails the run. The same
# build holds the fuzz targets: each then runs for about 30 seconds.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
ctest --preset fuzz

# The tests that run threads once more under ThreadSanitizer (clang).
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan

cmake --preset windows
cmake --build --preset windows
# A second build of the two programs elsewhere must give the same bytes.
scripts/check-reproducible.sh build/windows
scripts/with-wine.sh build/windows ctest --preset windows
