#!/usr/bin/env bash
# The benchmark in one command: builds velmora-export, the floor walker and
# the delay shim, makes the synthetic trees once (kept for later runs), runs
# the string-stage benchmark, times every contender with hyperfine and checks
# velmora-export's outputs.
#
#   bench/run.sh [--folders N[,N...]] [--fanout F] [--jobs N[,N...]]
#                [--usr DIR|none] [--latency-folders N] [--delay-us US[,US...]]
#                [--latency-jobs N[,N...]] [--sshfs-folders N] [--no-sshfs]
#                [--cold-folders N]
#                [--memory-folders N[,N...]] [--memory-files N] [--memory-runs R]
#                [--runs R] [--warmup W]
#                [--dir DIR] [--out DIR] [--build DIR] [--exporter PROGRAM]
#                [--no-strings]
#                [--skip NAME]... [--also NAME=PROGRAM]...
#                [--wine] [--wine-folders N]
#
# --folders  sizes of the balanced and the skewed tree (default 111110:
#            fan-out 10, five levels)
# --jobs     --jobs counts timed besides 1 and the default (2,4,8,10,15)
# --usr      a real folder, exported with links followed (default /usr)
# --latency-folders
#            size of the trees on the slowed file system (default 1110;
#            0 leaves the scenario out); --delay-us: the waits per open and
#            per listing read, one scenario each (default 500,2000)
# --latency-jobs
#            --jobs counts timed besides 1 and the default on the slowed
#            file system and over sshfs (default 4,32,64)
# --sshfs-folders
#            size of the balanced tree read over sshfs from an sshd on
#            127.0.0.1 (default 11110; 0 or --no-sshfs: none), see
#            with-sshfs.sh
# --cold-folders
#            size of the balanced tree timed cold (default 111110; 0: none):
#            an ext4 image in DIR on a loop device with direct I/O, mounted
#            again before every run (as root only; skipped otherwise)
# --memory-folders
#            sizes of the trees for peak memory (default 111111,1111110:
#            the larger is six full levels, ten times the smaller), the
#            largest also for the streaming probe of OUTPUT -; 0: none;
#            --memory-files: files in each of their folders (default 0);
#            --memory-runs: runs of each (default 3)
# --dir      where the trees live (default bench/.data; local disk, not tmpfs)
# --out      where outputs, table.md and shapes.svg go (default DIR/results)
# --build    build folder (default DIR/build)
# --exporter the velmora-export to measure with every --jobs, e.g. another
#            checkout's build (default: the one built in --build)
# --skip     leave out a peer: find, python or fdfind
# --also     one more contender with velmora-export's arguments, e.g. a build
#            with a change under test, in every scenario (its default jobs);
#            its output is checked as well
# --wine     also velmora-export.exe under Wine, --jobs 1, 2, 4, 8 and the
#            default on a balanced tree of --wine-folders (default 11110);
#            builds the windows preset in DIR/build-windows
#
# Debian's packages: cmake, ninja-build, g++, python3, hyperfine and time
# are needed; fd-find (a peer), gnuplot-nox (the plot),
# libbenchmark-dev (string stages), openssh-server and sshfs (the sshfs
# scenario) are used where present; --wine takes what scripts/setup.sh
# installs. As root this script installs what is missing; otherwise it
# prints the apt-get command and goes on without the optional ones. (Where
# systemd runs, Debian's openssh-server also starts the system's own sshd;
# this script does not use it.)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

strings=yes wine=no wine_folders=11110 sshfs=yes
dir="$here/.data" out="" build="" exporter=""
passed=()  # options handed on to measure.py as they are
while [ $# -gt 0 ]; do
  case "$1" in
    --folders|--fanout|--jobs|--usr|--latency-folders|--delay-us|--latency-jobs|--memory-folders|--memory-files|--memory-runs|--runs|--warmup|--skip|--also|--sshfs-folders|--cold-folders)
      [ $# -ge 2 ] || { echo "bench/run.sh: $1 needs a value" >&2; exit 2; }
      [ "$1 $2" != "--sshfs-folders 0" ] || sshfs=no
      passed+=("$1" "$2"); shift 2 ;;
    --no-sshfs) sshfs=no; shift ;;
    --dir) dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --exporter) exporter=$(realpath "$2"); shift 2 ;;
    --no-strings) strings=no; shift ;;
    --wine) wine=yes; shift ;;
    --wine-folders) wine_folders=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -eu$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
out=${out:-$dir/results}
build=${build:-$dir/build}

# Packages: the build's own and the timer, then the peers' and the plot's.
required=(cmake ninja-build g++ python3 hyperfine time)
optional=(fd-find gnuplot-nox libbenchmark-dev)
[ "$sshfs" = no ] || optional+=(openssh-server sshfs)
if command -v dpkg-query >/dev/null; then
  missing_req=() missing_opt=()
  for p in "${required[@]}" "${optional[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] && continue
    case " ${required[*]} " in
      *" $p "*) missing_req+=("$p") ;;
      *) missing_opt+=("$p") ;;
    esac
  done
  missing=(${missing_req[@]+"${missing_req[@]}"} ${missing_opt[@]+"${missing_opt[@]}"})
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "bench: installing ${missing[*]}" >&2
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
      echo "bench: missing Debian packages; install them as root with:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      [ ${#missing_req[@]} -eq 0 ] || exit 1
      echo "bench: going on without ${missing_opt[*]}" >&2
    fi
  fi
fi
# The Windows build and Wine: the project's own setup has them.
[ "$wine" = no ] || "$repo/scripts/setup.sh"

fs=$(stat -f -c %T "$dir")
if [ "$fs" = tmpfs ] || [ "$fs" = ramfs ]; then
  echo "bench: warning: $dir is on $fs, not a disk; choose another with --dir" >&2
fi

# Debian's Python, so a version manager's wrapper does not count as Python's time.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

echo "bench: building in $build" >&2
(cd "$repo" && cmake --preset native -B "$build" -DVELMORA_BUILD_TESTS=OFF >/dev/null)
cmake --build "$build" --target velmora-bench >/dev/null

mkdir -p "$out"
if [ "$strings" = yes ] && grep -qx 'VELMORA_BENCH_STRINGS:INTERNAL=ON' "$build/CMakeCache.txt"; then
  echo "bench: string stages (Google Benchmark), also in $out/string-stages.txt" >&2
  "$build/bench/velmora-bench-strings" --benchmark_min_time=0.5 2>&1 | tee "$out/string-stages.txt"
fi

# The sshfs scenario reads the trees of $dir through a mount of it, which
# with-sshfs.sh makes, hands to measure.py as --sshfs MOUNT and removes.
serve=()
[ "$sshfs" = no ] || serve=("$here/with-sshfs.sh" "$dir")
${serve[@]+"${serve[@]}"} "$python" "$here/measure.py" --dir "$dir" --out "$out" \
  --python "$python" --exporter "${exporter:-$build/cli/velmora-export}" \
  --floor "$build/bench/velmora-bench-floor" --shim "$build/bench/velmora-bench-delay.so" \
  ${passed[@]+"${passed[@]}"}

if [ "$wine" = yes ]; then
  winbuild="$dir/build-windows"
  echo "bench: building the Windows companion in $winbuild" >&2
  (cd "$repo" && cmake --preset windows -B "$winbuild" -DVELMORA_BUILD_TESTS=OFF >/dev/null)
  cmake --build "$winbuild" --target velmora-export >/dev/null
  runs=() # only the counts apply to the Wine runs
  for ((i = 0; i < ${#passed[@]}; i += 2)); do
    case "${passed[i]}" in
      --fanout|--runs|--warmup) runs+=("${passed[i]}" "${passed[i + 1]}") ;;
    esac
  done
  "$repo/scripts/with-wine.sh" "$winbuild" "$python" "$here/measure.py" --dir "$dir" --out "$out" \
    --floor "$build/bench/velmora-bench-floor" --wine "$winbuild/cli/velmora-export.exe" \
    --wine-folders "$wine_folders" ${runs[@]+"${runs[@]}"}
fi
