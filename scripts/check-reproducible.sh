#!/usr/bin/env bash
# check-reproducible.sh BUILD_DIR: makes the release packages of the build
# in BUILD_DIR (the Windows build's zip, or the linux-release build's .deb
# and .tar.gz), then makes them once more from a clone of the same commit in
# another folder (its path holding a space), cloned and built from scratch
# some time later under umask 077 (so its files and folders are the
# owner's alone), and compares the two sets byte for byte; the programs as
# linked are compared too. Exits 1 when anything differs. What is not
# committed yet (changes, and new files that git does not ignore) is
# carried into the clone.
set -eu
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
repo=$(pwd)
other=$(mktemp -d)
trap 'rm -rf "$other"' EXIT
clone="$other/velmora clone"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cmake --build "$build" --target package >/dev/null
generators=$(sed -n 's/^set(CPACK_GENERATOR "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
case "$generators" in
ZIP)
  preset=windows
  zip="velmora-$version-win32.zip"
  files=("$zip" ui/velmora.exe cli/velmora-export.exe)
  ;;
"DEB;TGZ")
  preset=linux-release
  zip=
  arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  files=("velmora-export_${version}_$arch.deb" "velmora-export-$version-linux-$arch.tar.gz"
         cli/velmora-export)
  ;;
*)
  echo "check-reproducible: $build packages as '$generators', which this script does not know" >&2
  exit 1
  ;;
esac

# The clone shares the repository's objects; the commit's date, which dates
# the packages' entries, comes with it.
umask 077
git clone --quiet --shared --no-checkout "$repo" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
if ! git diff --quiet HEAD; then
  echo "check-reproducible: carrying the uncommitted changes into the clone" >&2
  git diff --binary HEAD | git -C "$clone" apply --binary
fi
git ls-files -z --others --exclude-standard | xargs -0r cp --parents -t "$clone"
(cd "$clone" && cmake --preset "$preset" -B "$other/build" -DVELMORA_BUILD_TESTS=OFF >/dev/null &&
  cmake --build "$other/build" --target package >/dev/null)

status=0
for file in "${files[@]}"; do
  if cmp -s "$build/$file" "$other/build/$file"; then
    echo "reproducible: $file $(sha256sum <"$build/$file" | cut -d' ' -f1)"
  else
    echo "not reproducible: $file differs between $build and a build in '$clone':" >&2
    cmp -l "$build/$file" "$other/build/$file" | head -n 5 >&2 || :
    status=1
  fi
done
if [ "$status" != 0 ] && [ -n "$zip" ] && [ -f "$build/$zip" ] && [ -f "$other/build/$zip" ]; then
  # Which entries of the zip differ, in their bytes or their headers.
  python3 - "$build/$zip" "$other/build/$zip" >&2 <<'PY'
import sys, zipfile
first, second = (zipfile.ZipFile(path) for path in sys.argv[1:])
names = sorted(set(first.namelist()) | set(second.namelist()))
for name in names:
    if name not in first.namelist() or name not in second.namelist():
        print("only in one zip:", name)
        continue
    a, b = first.getinfo(name), second.getinfo(name)
    fields = ("date_time", "create_system", "external_attr", "extra", "compress_type")
    for field in fields:
        if getattr(a, field) != getattr(b, field):
            print(f"{name}: {field} {getattr(a, field)!r} against {getattr(b, field)!r}")
    if first.read(name) != second.read(name):
        print(f"{name}: the content differs")
PY
fi
exit "$status"
