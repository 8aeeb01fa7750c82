#!/usr/bin/env python3
"""with-sshfs.sh: the folder is served over sshfs while the command runs,
and nothing of the run is left afterwards (no mount, no process, no keys),
whether the command ends well, fails or is interrupted; where sshfs cannot
be had, one line says so and the command runs without the mount."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "with-sshfs.sh")
SKIPPED = 77

# Prints the mount it was given and what it shows, then does as argv[1] says.
COMMAND = """
import os, sys, time
mount = sys.argv[-1]
print(mount, sorted(os.listdir(mount)), sep="\\n", flush=True)
with open("/proc/self/mounts") as f:
    print([line.split()[2] for line in f if line.split()[1] == mount], flush=True)
if sys.argv[1] == "fail":
    sys.exit(3)
if sys.argv[1] == "wait":
    time.sleep(60)
"""


def leftovers(mount):
    """Mounts and processes of the run that are still there."""
    run = os.path.dirname(mount)
    with open("/proc/self/mounts") as f:
        found = [line for line in f if run in line]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if run.encode() in f.read():
                    found.append(f"process {pid}")
        except OSError:
            continue
    if os.path.exists(run):
        found.append(f"{run} ({os.listdir(run)})")
    return found


class WithSshfsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "served")
        os.makedirs(os.path.join(self.folder, "a", "b"))
        os.mkdir(os.path.join(self.folder, "c\u00e9"))

    def tearDown(self):
        self.tmp.cleanup()

    def start(self, how, **kw):
        return subprocess.Popen(
            [WRAPPER, "--skip-code", str(SKIPPED), self.folder, sys.executable, "-c", COMMAND,
             how], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True, **kw)

    def test_served_then_removed(self):
        rows = [
            ("the command ends well", "end", None, 0),
            ("the command fails", "fail", None, 3),
            ("Ctrl-C while the command runs", "wait", signal.SIGINT, 130),
            ("the session's end", "wait", signal.SIGHUP, 129),
        ]
        for why, how, sig, status in rows:
            with self.subTest(why):
                proc = self.start(how)
                mount = proc.stdout.readline().strip()
                if not mount:
                    proc.wait(timeout=30)
                    said = proc.stderr.read()
                    if proc.returncode == SKIPPED:
                        self.skipTest(said.strip().splitlines()[-1])
                    self.fail(f"nothing mounted, status {proc.returncode}: {said}")
                self.assertEqual(proc.stdout.readline().strip(), "['a', 'c\u00e9']")
                self.assertEqual(proc.stdout.readline().strip(), "['fuse.sshfs']")
                if sig is not None:
                    os.killpg(proc.pid, sig)  # as the terminal does to its foreground group
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, status, proc.stderr.read())
                deadline = time.monotonic() + 10
                while leftovers(mount) and time.monotonic() < deadline:
                    time.sleep(0.1)  # the ssh client ends after the unmount returns
                self.assertEqual(leftovers(mount), [])
                proc.stdout.close()
                proc.stderr.close()

    def test_without_sshfs_one_line_says_so(self):
        # Without a PATH the wrapper finds no sshfs; with a skip code it
        # stops there, without one it runs the command as it is.
        rows = [
            ("a skip code", ["--skip-code", str(SKIPPED)], SKIPPED, ""),
            ("no skip code", [], 0, "ran []"),
        ]
        command = [sys.executable, "-c", "import sys; print('ran', sys.argv[1:])"]
        for why, options, status, printed in rows:
            with self.subTest(why):
                done = subprocess.run(["/bin/bash", WRAPPER] + options + [self.folder] + command,
                                      env={"PATH": "/nonexistent"}, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout.strip(), printed)
                skipped = [line for line in done.stderr.splitlines()
                           if line.startswith("bench: sshfs: skipped: ")]
                self.assertEqual(len(skipped), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
