#!/usr/bin/env bash
# with-sshfs.sh [--skip-code N] FOLDER COMMAND...: serves FOLDER over sshfs
# from an sshd of its own on the loopback and runs COMMAND --sshfs MOUNT,
# where MOUNT shows FOLDER as a network file system. The sshd listens on a
# free port of 127.0.0.1 with a config, a host key and one authorized key
# made for this run, for the user running the script, without a password;
# the system's ssh configuration is neither read nor changed. Afterwards, or
# when COMMAND fails or the run is interrupted, the folder is unmounted, the
# sshd stopped and the keys and folders removed.
#
# Where it cannot mount (no /dev/fuse, no sshd or sshfs, a mount that
# fails) it says so in one line, "bench: sshfs: skipped: ...", and runs
# COMMAND without --sshfs; with --skip-code N it exits with N instead.
#
# Debian's packages: openssh-server (sshd) and sshfs; bench/run.sh installs
# them as root.
set -eu

skip_code=""
if [ "${1:-}" = --skip-code ]; then
  skip_code=$2
  shift 2
fi
[ $# -ge 2 ] || { echo "usage: with-sshfs.sh [--skip-code N] FOLDER COMMAND..." >&2; exit 2; }
folder=$1
shift
command=("$@")

tmp="" sshd_pid="" mounted=no made_privsep=no
cleanup() {
  if [ "$mounted" = yes ]; then
    # Lazily as a last resort, so the sshfs process ends all the same.
    fusermount3 -u "$tmp/mnt" 2>/dev/null || fusermount -u "$tmp/mnt" 2>/dev/null ||
      umount "$tmp/mnt" 2>/dev/null || fusermount3 -u -z "$tmp/mnt" 2>/dev/null ||
      umount -l "$tmp/mnt" 2>/dev/null || echo "bench: sshfs: could not unmount $tmp/mnt" >&2
    mounted=no
  fi
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  fi
  [ "$made_privsep" = no ] || rmdir /run/sshd 2>/dev/null || true
  made_privsep=no
  # Never removes below a mount point that is still there.
  if [ -n "$tmp" ] && rmdir "$tmp/mnt" 2>/dev/null; then
    rm -rf "$tmp"
  fi
  tmp=""
}
# A signal to this script alone is acted on once COMMAND has ended; one to
# its process group (Ctrl-C) ends COMMAND too.
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

skip() {
  echo "bench: sshfs: skipped: $*" >&2
  cleanup
  [ -z "$skip_code" ] || exit "$skip_code"
  trap - EXIT HUP INT TERM
  exec "${command[@]}"
}

[ -e /dev/fuse ] || skip "/dev/fuse is missing (no FUSE on this machine)"
sshd=$(command -v sshd || echo /usr/sbin/sshd)  # /usr/sbin is not on every user's PATH
[ -x "$sshd" ] || skip "no sshd (Debian: openssh-server)"
command -v sshfs >/dev/null || skip "no sshfs (Debian: sshfs)"
folder=$(mkdir -p "$folder" && cd "$folder" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sshfs.XXXXXX")
mkdir "$tmp/mnt"
ssh-keygen -q -t ed25519 -N '' -C velmora-bench-host -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -C velmora-bench-client -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
echo "velmora-bench $(cut -d' ' -f1,2 "$tmp/host_key.pub")" >"$tmp/known_hosts"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=$(id -un)

# StrictModes would refuse keys below a world-writable /tmp; the keys are
# this run's own. Root's sshd wants its privilege separation folder.
cat >"$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $tmp/host_key
PidFile none
AuthorizedKeysFile $tmp/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
cat >"$tmp/ssh_config" <<EOF
Host velmora-bench
  HostName 127.0.0.1
  Port $port
  User $user
  HostKeyAlias velmora-bench
  IdentityFile $tmp/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $tmp/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
EOF
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 0755 /run/sshd
  made_privsep=yes
fi
"$sshd" -t -f "$tmp/sshd_config" 2>"$tmp/sshd.log" || skip "sshd refused its config: $(tail -n 1 "$tmp/sshd.log")"
# Not on this script's output: a caller waiting for its end would wait for
# the sessions' too.
"$sshd" -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" </dev/null >/dev/null 2>&1 &
sshd_pid=$!
ready=no
for _ in $(seq 50); do
  if ssh -F "$tmp/ssh_config" velmora-bench true </dev/null 2>"$tmp/ssh.log"; then
    ready=yes
    break
  fi
  kill -0 "$sshd_pid" 2>/dev/null || skip "sshd ended: $(tail -n 1 "$tmp/sshd.log")"
  sleep 0.1
done
[ "$ready" = yes ] || skip "no ssh login on 127.0.0.1:$port: $(tail -n 1 "$tmp/ssh.log")"

# sshfs's own cache would answer listings from memory for 20 s after a
# first read, so runs after the first would not cross the connection.
sshfs -F "$tmp/ssh_config" -o dir_cache=no "velmora-bench:$folder" "$tmp/mnt" 2>"$tmp/sshfs.log" ||
  skip "the mount failed: $(tail -n 1 "$tmp/sshfs.log")"
mounted=yes
echo "bench: sshfs: $folder served by sshd on 127.0.0.1:$port, mounted on $tmp/mnt" >&2
"${command[@]}" --sshfs "$tmp/mnt"
