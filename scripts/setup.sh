#!/usr/bin/env bash
# Installs what Velmora's build and tests need, all from Debian's packages:
# CMake and Ninja; g++, clang and GoogleTest for the native build; MinGW-w64
# for the 32-bit Windows build; Wine (32-bit, through the i386 architecture)
# to run it, with its fonts for captions and dialogs; Xvfb, xdotool and
# ImageMagick to drive and photograph its window; hyperfine for the
# benchmark's smoke test and clang-format to check the layout of the code;
# for the companion's Linux release, dpkg-dev (dpkg-shlibdeps, for the deb's
# Depends), man-db and lintian to check its package and manual page, and
# zsh and fish to run its completions; xfsprogs and btrfs-progs to make the
# file systems the walk is tested on.
set -eu

packages=(
  cmake ninja-build g++ clang libgtest-dev googletest
  g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686
  wine wine32:i386 wine64 fonts-wine
  xvfb xdotool x11-utils imagemagick
  python3 util-linux time libbenchmark-dev hyperfine clang-format
  dpkg-dev man-db lintian zsh fish xfsprogs btrfs-progs
)

# The sanitizer and fuzzer runtimes come in one package per clang version:
# the one for the clang that is installed, or else for the clang that apt
# would install (clang depends on clang-N).
clang_runtime() {
  local major
  if command -v clang >/dev/null; then
    major=$(clang -dumpversion | cut -d. -f1)
  else
    major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  fi
  [ -z "$major" ] || echo "libclang-rt-$major-dev"
}

missing=()
check() {
  missing=()
  for p in "${packages[@]}" $(clang_runtime); do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
}
check
i386=yes
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || i386=no

if [ ${#missing[@]} -eq 0 ] && [ "$i386" = yes ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "velmora setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  [ "$i386" = yes ] || echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "velmora setup: installing ${missing[*]}"
[ "$i386" = yes ] || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# With fresh package lists, a clang still to come names its runtime too.
check
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
