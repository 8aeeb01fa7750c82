#!/usr/bin/env bash
# The benchmark in one command: builds velmora-export and the floor walker,
# makes the synthetic tree once (kept for later runs), runs the string-stage
# benchmark, times every contender and checks velmora-export's output.
#
#   bench/run.sh [--folders N[,N...]] [--fanout F] [--runs R] [--warmup W]
#                [--dir DIR] [--out DIR] [--build DIR] [--no-strings]
#                [--skip NAME]... [--also NAME=PROGRAM]...
#
# --folders  folder counts to measure, one tree each (default 111110: fan-out
#            10, five levels); e.g. --folders 1000,10000,111110,1000000
# --dir      where the trees live (default bench/.data; local disk, not tmpfs)
# --out      where outputs, table.md, results.tsv and the plot go
#            (default DIR/results)
# --build    build folder (default DIR/build)
# --skip     leave out a contender: find, tree, python or fdfind (tree takes
#            over three minutes a run at 1,000,000 folders)
# --also     one more contender with velmora-export's arguments, e.g. a build
#            with a change under test; its output is checked as well
#
# Debian's packages: cmake, ninja-build, g++, python3 and time (for peak
# memory) are needed; tree, fd-find (contenders), gnuplot-nox (the plot) and
# libbenchmark-dev (string stages) are used where present. As root this
# script installs what is missing; otherwise it prints the apt-get command
# and goes on without the optional ones.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

folders=111110 fanout=10 runs=5 warmup=1 strings=yes
dir="$here/.data" out="" build=""
passed=()  # options handed on to measure.py as they are
while [ $# -gt 0 ]; do
  case "$1" in
    --folders) folders=$2; shift 2 ;;
    --fanout) fanout=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-strings) strings=no; shift ;;
    --also) passed+=(--also "$2"); shift 2 ;;
    --skip) passed+=(--skip "$2"); shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
out=${out:-$dir/results}
build=${build:-$dir/build}

# Packages: the build's own, then the contenders' and the plot's.
required=(cmake ninja-build g++ python3 time)
optional=(tree fd-find gnuplot-nox libbenchmark-dev)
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
  missing=("${missing_req[@]}" "${missing_opt[@]}")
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

fs=$(stat -f -c %T "$dir")
if [ "$fs" = tmpfs ] || [ "$fs" = ramfs ]; then
  echo "bench: warning: $dir is on $fs, not a disk; choose another with --dir" >&2
fi

# Debian's Python, so a version manager's wrapper does not count as Python's time.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

echo "bench: building in $build" >&2
(cd "$repo" && cmake --preset native -B "$build" -DVELMORA_BUILD_TESTS=OFF >/dev/null)
targets=(velmora-export velmora-bench-floor)
# The string-stage benchmark exists only where Google Benchmark was found.
if grep -q 'velmora-bench-strings' "$build/build.ninja"; then targets+=(velmora-bench-strings); fi
cmake --build "$build" --target "${targets[@]}" >/dev/null

mkdir -p "$out"
if [ "$strings" = yes ] && [ -x "$build/bench/velmora-bench-strings" ]; then
  echo "bench: string stages (Google Benchmark), also in $out/string-stages.txt" >&2
  "$build/bench/velmora-bench-strings" --benchmark_min_time=0.5 2>&1 | tee "$out/string-stages.txt"
fi

exec "$python" "$here/measure.py" --dir "$dir" --out "$out" --python "$python" \
  --exporter "$build/cli/velmora-export" --floor "$build/bench/velmora-bench-floor" \
  --folders "$folders" --fanout "$fanout" --runs "$runs" --warmup "$warmup" ${passed[@]+"${passed[@]}"}
