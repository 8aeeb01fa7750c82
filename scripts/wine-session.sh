#!/usr/bin/env bash
# wine-session.sh [OPTIONS] [--] COMMAND...: runs COMMAND in a Wine session
# for Velmora's Windows programs and passes its exit status on. The one
# place that sets a session up; with-wine.sh, the build's wine-run.sh and
# the end-to-end runner all come through here.
#
#   --prefix DIR    the Wine prefix (WINEPREFIX), made on first use under a
#                   lock, so programs started side by side make it once
#   --template DIR  make DIR once (likewise) and the prefix anew as a copy
#                   of it, removed again at the end
#   --display       a private Xvfb even when DISPLAY is set (without it one
#                   is started only when there is no display at all)
#   --server        one wineserver for the whole command, with Wine's own
#                   services started before it; each program then starts in
#                   a fraction of a second
#   --files         COMMAND's output goes through files, passed on when it
#                   has ended: Wine's services, started by the first program
#                   of a session, inherit its output and keep it open, so a
#                   caller reading a pipe would wait for them
set -eu

prefix=${WINEPREFIX:-}
template=
own_display=no
server=no
files=no
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --template) template=$2; shift 2 ;;
    --display) own_display=yes; shift ;;
    --server) server=yes; shift ;;
    --files) files=yes; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ -n "$prefix" ] && [ $# -gt 0 ] || { echo "usage: wine-session.sh --prefix DIR [OPTIONS] [--] COMMAND..." >&2; exit 2; }

export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs when a prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

work=$(mktemp -d)
xvfb=
cleanup() {
  if [ "$server" = yes ] || [ -n "$template" ]; then
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || :
  fi
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || :
  [ -z "$template" ] || rm -rf "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT

# Makes prefix $1 once: the first caller boots it, the others wait for it.
# The server is waited for, so the registry is on disk before anyone reads
# or copies it.
make_prefix() {
  [ -f "$1/.velmora-ready" ] && return 0
  mkdir -p "$(dirname "$1")"
  (
    flock 9
    if [ ! -f "$1/.velmora-ready" ]; then
      echo "wine-session: making the Wine prefix $1" >&2
      rm -rf "$1"
      mkdir -p "$1"
      WINEPREFIX="$1" timeout 300 wineboot -i >/dev/null 2>&1 </dev/null
      WINEPREFIX="$1" timeout 60 wineserver -w || :
      touch "$1/.velmora-ready"
    fi
  ) 9>"$1.lock"
}

# Any window (OLE's apartment window included) needs a display.
if [ "$own_display" = yes ] || [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "wine-session: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 125; }
  export DISPLAY=":$(cat "$work/display")"
fi

if [ -n "$template" ]; then
  # A prefix of its own (its own wineserver, so no other session sees its
  # windows) as hard links to the template's files, with private copies of
  # the files Wine rewrites.
  make_prefix "$template"
  rm -rf "$prefix"
  mkdir -p "$prefix"
  cp -a "$template"/*.reg "$template"/.update-timestamp "$template"/dosdevices "$template"/.velmora-ready "$prefix"/
  cp -al "$template/drive_c" "$prefix/"
  for file in "$prefix"/drive_c/windows/*; do
    [ -f "$file" ] && cp --remove-destination "$template/drive_c/windows/${file##*/}" "$file"
  done
else
  make_prefix "$prefix"
fi
export WINEPREFIX="$prefix"

if [ "$server" = yes ]; then
  setsid wineserver -p >/dev/null 2>&1 </dev/null &
  wineboot >/dev/null 2>&1 </dev/null || :
fi

run() {
  status=0
  if [ "$files" = yes ]; then
    "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  else
    "$@" || status=$?
  fi
}
run "$@"
# A program that crashes under Wine ends with its exception code, as on
# Windows; status 139 is the Linux process itself killed by SIGSEGV, which
# this Wine does now and then as a program exits (about once in a few
# hundred runs side by side). That is Wine's fault, not the program's: it
# is said, with what the first run wrote, and the program runs once more.
if [ "$status" = 139 ] && [ "${1:-}" = wine ]; then
  echo "wine-session: Wine itself died of SIGSEGV (status 139) running $*; running it once more" >&2
  if [ "$files" = yes ]; then
    sed 's/^/wine-session: first run: /' "$work/stdout" "$work/stderr" >&2 || :
  fi
  run "$@"
fi
if [ "$files" = yes ]; then
  cat "$work/stdout"
  cat "$work/stderr" >&2
fi
exit "$status"
