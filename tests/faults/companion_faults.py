#!/usr/bin/env python3
"""Faults as the companion meets them on a real system.

The output file: a read-only file (as an unprivileged user) and a file
system that fills up in the middle of the write give exit status 1 and
"Error write file!", and the old file keeps its content, byte for byte.
The tree: an unreadable folder, a cycle through two links, a dangling link
and a chain of folders longer than the path limit, all in one tree: the
file is valid JSON holding exactly the expected tree, and the folder that
could not be listed is told (exit status 3).

With --runner and --holder (the Windows build under Wine): a file another
process holds open without sharing it for writing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
RUNNER = None
HOLDER = None
NOBODY = 65534


def windows():
    return RUNNER is not None


def z_path(path):
    """A Linux path as the Windows build under Wine spells it."""
    return "Z:" + path.replace("/", "\\")


def drop_privileges():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def run(args, unprivileged=False, prefix=(), timeout=120):
    preexec = drop_privileges if unprivileged and os.geteuid() == 0 else None
    p = subprocess.run(list(prefix) + [PROGRAM] + list(args), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, preexec_fn=preexec)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def can_run_unprivileged():
    if os.geteuid() != 0:
        return True
    try:
        code, _, _ = run(["--version"], unprivileged=True)
    except OSError:
        return False
    return code == 0


def tree_of(value):
    """The parsed document's tree, as nested dicts, with no duplicate keys."""
    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key")
        return dict(items)
    return json.loads(value, object_pairs_hook=pairs)


class Faults(unittest.TestCase):
    def setUp(self):
        if windows() and not self._testMethodName.startswith("test_windows_"):
            self.skipTest("needs the Linux companion")
        self.dir = tempfile.mkdtemp(prefix="velmora-faults-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(self.remove, self.dir)

    @staticmethod
    def remove(path):
        for here, dirs, _ in os.walk(path):
            for d in dirs:
                p = os.path.join(here, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(path, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def folder(self, *parts, mode=0o755):
        p = self.path(*parts)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, mode)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def assert_not_written(self, code, stderr):
        self.assertEqual(code, 1, stderr)
        self.assertIn("Error write file!", stderr)

    def test_read_only_file_keeps_its_content(self):
        if not can_run_unprivileged():
            self.skipTest("no unprivileged user can run the program here")
        root = self.folder("r")
        self.folder("r", "a")
        outdir = self.folder("out", mode=0o777)
        out = os.path.join(outdir, "o.json")
        with open(out, "wb") as f:
            f.write(b"old content")
        os.chmod(out, 0o444)
        code, _, stderr = run([root, out], unprivileged=True)
        self.assert_not_written(code, stderr)
        self.assertIn("cannot create", stderr)
        self.assertIn("Permission denied", stderr)
        self.assertEqual(self.read(out), b"old content")

    def test_file_system_that_fills_up_mid_write(self):
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("no unshare here to mount a small tmpfs privately")
        # About 110 KB of document for a 64 KiB tmpfs.
        root = self.folder("r")
        for i in range(1000):
            os.mkdir(os.path.join(root, "n" * 100 + "%04d" % i))
        mnt = self.folder("small")
        kept = self.path("kept")
        # A good old file in the small file system; what is there after the
        # failed export is copied out of the private mount.
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" || exit 77; '
                  'printf "good old content\\n" > "$1/o.json"; '
                  '"$2" "$3" "$1/o.json"; code=$?; ls -A "$1" >&2; cp "$1/o.json" "$4"; exit $code')
        prefix = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-rm"]
        p = subprocess.run(prefix + ["sh", "-c", script, "sh", mnt, PROGRAM, root, kept],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        stderr = p.stderr.decode("utf-8", "replace")
        if p.returncode == 77 or "unshare failed" in stderr or "unshare:" in stderr:
            self.skipTest("no tmpfs can be mounted here (needs root or user namespaces): " + stderr)
        self.assert_not_written(p.returncode, stderr)
        self.assertIn("No space left on device", stderr)
        self.assertEqual(self.read(kept), b"good old content\n", "the old file, byte for byte")
        self.assertEqual(stderr.splitlines()[-1], "o.json", "no part-written file is left")

    def test_bind_mount_of_a_folder_under_itself(self):
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0:
            self.skipTest("a private bind mount needs root and unshare")
        root = self.folder("t")
        self.folder("t", "m")
        self.folder("t", "other", "x")
        outs = [self.path("out%d.json" % jobs) for jobs in (1, 2, 8)]
        script = ('mount --bind "$1" "$1/m" || exit 77; shift; program=$1; root=$2; shift 2; '
                  'for out in "$@"; do "$program" --jobs ${out##*out} "$root" "$out.json" || exit 1; done')
        p = subprocess.run([unshare, "-m", "sh", "-c", script, "sh", root, PROGRAM, root]
                           + [o[:-5] for o in outs], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        if p.returncode == 77 or b"unshare" in p.stderr:
            self.skipTest("no bind mount can be made here: " + p.stderr.decode())
        self.assertEqual(p.returncode, 0, p.stderr)
        # The folder is entered once through the mount, then seen again.
        expected = {"m": {"m": {}, "other": {"x": {}}}, "other": {"x": {}}}
        for out in outs:
            self.assertEqual(tree_of(self.read(out).decode("ascii"))[root + "/"], expected, out)
        self.assertEqual(self.read(outs[1]), self.read(outs[0]))
        self.assertEqual(self.read(outs[2]), self.read(outs[0]))

    def test_many_unlisted_folders_are_told_up_to_a_cap(self):
        if not can_run_unprivileged():
            self.skipTest("no unprivileged user can run the program here")
        root = self.folder("r")
        for i in range(25):
            self.folder("r", "locked%02d" % i, mode=0)
        outdir = self.folder("out", mode=0o777)
        out = os.path.join(outdir, "o.json")
        code, _, stderr = run([root, out], unprivileged=True)
        self.assertEqual(code, 3, stderr)
        lines = stderr.splitlines()
        told = sorted(l for l in lines if l.startswith("velmora-export: cannot list "))
        self.assertEqual(len(told), 20, stderr)
        for line in told:
            self.assertRegex(line, r"^velmora-export: cannot list '%s/locked\d\d': Permission denied$" % root)
        self.assertIn("velmora-export: 5 more folders could not be listed", lines)
        self.assertEqual(lines[-1], "velmora-export: written, but 25 folders could not be listed")
        self.assertEqual(len(tree_of(self.read(out).decode("ascii"))[root + "/"]), 25)

        code, _, stderr = run(["--quiet", root, out], unprivileged=True)
        self.assertEqual((code, stderr), (3, ""), "--quiet silences the lines, not the status")

    def test_faults_in_the_tree_leave_valid_json(self):
        if not can_run_unprivileged():
            self.skipTest("no unprivileged user can run the program here")
        root = self.folder("r")
        self.folder("r", "plain", "inner")
        self.folder("r", "locked", "secret")
        os.chmod(self.path("r", "locked"), 0)
        # A cycle through two links, neither pointing at its own ancestor.
        self.folder("r", "ping")
        self.folder("r", "pong")
        os.symlink("../pong", self.path("r", "ping", "to-pong"))
        os.symlink("../ping", self.path("r", "pong", "to-ping"))
        os.symlink(self.path("nowhere"), self.path("r", "dangling"))
        # A chain whose full path is longer than the system takes, made
        # one level below the other through open folders.
        name, levels = "d" * 200, 30
        fd = os.open(root, os.O_RDONLY)
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
        os.close(fd)
        self.addCleanup(self.remove_chain, root, name, levels)

        outdir = self.folder("out", mode=0o777)
        out = os.path.join(outdir, "o.json")
        code, _, stderr = run([root, out], unprivileged=True)
        # Written, and the one folder it could not list is told.
        self.assertEqual(code, 3, stderr)
        self.assertEqual(stderr.splitlines(), [
            "velmora-export: cannot list '%s': Permission denied" % os.path.join(root, "locked"),
            "velmora-export: written, but 1 folder could not be listed"])
        data = self.read(out)
        self.assertTrue(all(b < 0x80 for b in data), "plain ASCII")
        doc = tree_of(data.decode("ascii"))
        self.assertEqual(list(doc), [root + "/"])
        tree = doc[root + "/"]

        chain = tree.pop(name)
        depth = 1
        while chain:
            self.assertEqual(list(chain), [name], "one folder per level")
            chain = chain[name]
            depth += 1
        # Every level, though the deeper ones are past what a path can name.
        self.assertEqual(depth, levels)
        self.assertEqual(tree, {
            "plain": {"inner": {}},
            "locked": {},
            "ping": {"to-pong": {"to-ping": {}}},
            "pong": {"to-ping": {"to-pong": {}}},
        })

    def test_windows_file_held_without_write_sharing_keeps_its_content(self):
        if not windows():
            self.skipTest("share modes are a Windows matter")
        root = self.folder("r")
        self.folder("r", "a")
        out = self.path("o.json")
        with open(out, "wb") as f:
            f.write(b"old content")
        holder = subprocess.Popen([RUNNER, HOLDER, z_path(out)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(out + ".held"):
                self.assertIsNone(holder.poll(), "the holder could not open the file")
                self.assertLess(time.monotonic(), deadline, "the holder did not start")
                time.sleep(0.05)
            p = subprocess.run([RUNNER, PROGRAM, z_path(root), z_path(out)],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            stderr = p.stderr.decode("utf-8", "replace")
            self.assert_not_written(p.returncode, stderr)
            self.assertIn("cannot create", stderr)
            self.assertEqual(self.read(out), b"old content")
        finally:
            open(out + ".release", "wb").close()
            holder.wait(timeout=90)
        # Once the holder has let go, the same export goes through.
        p = subprocess.run([RUNNER, PROGRAM, z_path(root), z_path(out)],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b'"a" : {}', self.read(out))

    @staticmethod
    def remove_chain(root, name, levels):
        fds = [os.open(root, os.O_RDONLY)]
        for _ in range(levels - 1):
            fds.append(os.open(name, os.O_RDONLY, dir_fd=fds[-1]))
        while fds:
            fd = fds.pop()
            os.rmdir(name, dir_fd=fd)
            os.close(fd)


def main():
    global PROGRAM, RUNNER, HOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--holder")
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    RUNNER, HOLDER = args.runner, args.holder
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
