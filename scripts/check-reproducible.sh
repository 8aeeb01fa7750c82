#!/usr/bin/env bash
# check-reproducible.sh BUILD_DIR: builds velmora.exe and velmora-export.exe
# once more, from scratch in another folder, and compares them byte for byte
# with those of the Windows build in BUILD_DIR. Exits 1 when they differ.
set -eu
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
other=$(mktemp -d)
trap 'rm -rf "$other"' EXIT

cmake --preset windows -B "$other" -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$other" --target velmora velmora-export >/dev/null

status=0
for program in ui/velmora.exe cli/velmora-export.exe; do
  if cmp -s "$build/$program" "$other/$program"; then
    echo "reproducible: $program"
  else
    echo "not reproducible: $program differs between $build and a fresh build:" >&2
    cmp -l "$build/$program" "$other/$program" | head -n 5 >&2 || :
    status=1
  fi
done
exit "$status"
