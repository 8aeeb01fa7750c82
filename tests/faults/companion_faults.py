#!/usr/bin/env python3
"""Faults as the companion meets them on a real system.

The output file: a read-only file (as an unprivileged user) and a file
system that fills up in the middle of the write give exit status 1 and
"Error write file!", and the old file keeps its content, byte for byte.
The tree: an unreadable folder, a cycle through two links, a dangling link
and a chain of folders longer than the path limit, all in one tree: the
file is valid JSON holding exactly the expected tree, and the folder that
could not be listed is told (exit status 3).

The walk at its edges (WalkEdges): /proc with any number of jobs, roots
that cannot be listed, folders swapped for links under --no-follow,
another device under --one-file-system, links back up, a deep chain, and
open-file limits (below the least, and lowered in the middle of a walk).
--shim gives the delay shim, which slows each open and listing read.

The replacing write (ReplacingWrite): the new file is open to its owner
alone while it is written and gets its final mode, owner, group and
extended attributes only when whole; a signal while it exists removes it;
a dangling link, a long name, a hard-linked OUTPUT and a folder that takes
no new file are written where they need to be, and a failure leaves
nothing behind. With --slow-output (a preloaded shim that holds the program
still once the temporary file is made, or before it is synced) the
temporary file stands long enough to be looked at, opened and signalled.

With --runner and --holder (the Windows build under Wine): a file another
process holds open without sharing it for writing; with --hold-output, a
replacing write held half done and ended by Ctrl+C.
"""
import argparse
import contextlib
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import (Program, load_document, make_deep_chain, remove_tree,  # noqa: E402
                       windows_path)

COMPANION = None
HOLDER = None
HOLD_OUTPUT = None
WINDOW_SAVE = None
PIPE_READER = None
SLOW_OUTPUT = None
SHIM = None
# The sanitizers the program was built with, as the build names them
# ("address", "undefined", "thread"); none in a plain build.
SANITIZED = frozenset()
NOBODY = 65534
# Numeric ids with no user or group behind them: two users, a group the
# first user is a member of, and a third user named in an ACL.
OWNER, WRITER, SHARED_GROUP, NAMED = 1001, 1002, 2000, 1003


def drop_privileges():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def run(args, unprivileged=False, timeout=120, limit=None):
    drop = drop_privileges if unprivileged and os.geteuid() == 0 else None
    return COMPANION.run(*args, timeout=timeout, open_files=limit, preexec=drop)


def as_user(uid, gid, groups=(), umask=None):
    """A preexec that makes the child that user (as root only)."""
    def preexec():
        os.setgroups(list(groups))
        os.setgid(gid)
        os.setuid(uid)
        if umask is not None:
            os.umask(umask)
    return preexec


def can_run_unprivileged():
    if os.geteuid() != 0:
        return True
    try:
        code, _, _ = run(["--version"], unprivileged=True)
    except OSError:
        return False
    return code == 0


class TreeCase(unittest.TestCase):
    """A test on folders made in a temporary folder of its own."""

    def setUp(self):
        if COMPANION.windows and not self._testMethodName.startswith("test_windows_"):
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

    def assert_all_empty(self, members, what):
        full = {k: v for k, v in members.items() if v != {}}
        self.assertEqual(full, {}, "%s: written {} and not entered" % what)

# A POSIX ACL as the system keeps it in system.posix_acl_access and
# system.posix_acl_default: version 2, then per entry a 16-bit tag, 16-bit
# permissions and a 32-bit id, in the order of tags and ids.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


class Faults(TreeCase):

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
        p = subprocess.run(prefix + ["sh", "-c", script, "sh", mnt, COMPANION.program, root, kept],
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
        p = subprocess.run([unshare, "-m", "sh", "-c", script, "sh", root, COMPANION.program, root]
                           + [o[:-5] for o in outs], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        if p.returncode == 77 or b"unshare" in p.stderr:
            self.skipTest("no bind mount can be made here: " + p.stderr.decode())
        self.assertEqual(p.returncode, 0, p.stderr)
        # The folder is entered once through the mount, then seen again.
        expected = {"m": {"m": {}, "other": {"x": {}}}, "other": {"x": {}}}
        for out in outs:
            doc = load_document(self.read(out).decode("ascii"))
            self.assertEqual(doc[root + "/"], expected, out)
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
        self.assertEqual(len(load_document(self.read(out).decode("ascii"))[root + "/"]), 25)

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
        make_deep_chain(root, name, levels)
        self.addCleanup(remove_tree, os.path.join(root, name))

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
        doc = load_document(data.decode("ascii"))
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

    def start_helper(self, helper, out, marker, old=True, argument=None):
        """A Windows helper started on OUTPUT (which holds "old content",
        unless old is false), after argument when there is one, once it has
        made OUTPUT + marker to say it is ready."""
        if old:
            with open(out, "wb") as f:
                f.write(b"old content")
        before = [] if argument is None else [argument]
        p = subprocess.Popen([COMPANION.runner, helper] + before + [windows_path(out)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(out + marker):
            if p.poll() is not None:
                self.fail("%s ended (%d) before it was ready" % (helper, p.returncode))
            if time.monotonic() > deadline:
                p.kill()
                p.wait()
                self.fail("%s did not start" % helper)
            time.sleep(0.05)
        return p

    def test_windows_file_held_without_write_sharing_keeps_its_content(self):
        if not COMPANION.windows:
            self.skipTest("share modes are a Windows matter")
        root = self.folder("r")
        self.folder("r", "a")
        out = self.path("o.json")
        holder = self.start_helper(HOLDER, out, ".held")
        try:
            p = subprocess.run(COMPANION.argv(windows_path(root), windows_path(out)),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            stderr = p.stderr.decode("utf-8", "replace")
            self.assert_not_written(p.returncode, stderr)
            self.assertIn("cannot create", stderr)
            self.assertEqual(self.read(out), b"old content")
        finally:
            open(out + ".release", "wb").close()
            holder.wait(timeout=90)
        # Once the holder has let go, the same export goes through.
        p = subprocess.run(COMPANION.argv(windows_path(root), windows_path(out)),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b'"a" : {}', self.read(out))

    def test_windows_ctrl_c_removes_the_temporary_file(self):
        if not COMPANION.windows or HOLD_OUTPUT is None:
            self.skipTest("console events are a Windows matter (needs --hold-output)")
        out = self.path("o.json")
        p = self.start_helper(HOLD_OUTPUT, out, ".ready")
        try:
            self.assertEqual(len([n for n in os.listdir(self.dir) if n.endswith(".tmp")]), 1)
            # Wine turns SIGINT to the Windows process into CTRL_C_EVENT for
            # its console handlers. (SIGTERM and SIGHUP it turns into no
            # event at all: nothing of the program runs, and the file stays.
            # Windows has neither signal.)
            os.kill(self.windows_process(HOLD_OUTPUT, windows_path(out)), signal.SIGINT)
            code = p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
            p.communicate()
        # STATUS_CONTROL_C_EXIT, of which Wine passes the low byte on.
        self.assertEqual(code, 0xC000013A & 0xFF)
        self.assertEqual(sorted(os.listdir(self.dir)), ["o.json", "o.json.ready"])
        self.assertEqual(self.read(out), b"old content")

    def test_windows_files_have_the_modes_wine_gives_the_window_programs(self):
        if not COMPANION.windows or HOLD_OUTPUT is None:
            self.skipTest("the modes Wine shows for a Windows program's files (needs --hold-output)")
        # What a file made there by a Windows program gets (CreateFileW with
        # no security attributes, as the window program makes its files):
        # hold_file's marker. Under Wine, 0666 less the umask.
        holder = self.start_helper(HOLDER, self.path("probe"), ".held")
        open(self.path("probe.release"), "wb").close()
        holder.wait(timeout=90)
        made_there = stat.S_IMODE(os.stat(self.path("probe.held")).st_mode)
        self.folder("r", "a")
        rows = [
            # what, an old OUTPUT there
            ("a new OUTPUT", False),
            ("an OUTPUT replaced", True),
        ]
        for what, old in rows:
            with self.subTest(what):
                out = self.path("o.json")
                for n in os.listdir(self.dir):
                    if n.startswith("o.json") or n.endswith(".tmp"):
                        os.unlink(self.path(n))
                # While it is written: held half done by hold_output.
                p = self.start_helper(HOLD_OUTPUT, out, ".ready", old=old)
                try:
                    temps = [n for n in os.listdir(self.dir) if n.endswith(".tmp")]
                    self.assertEqual(len(temps), 1, temps)
                    mode = stat.S_IMODE(os.stat(self.path(temps[0])).st_mode)
                    if old:
                        # The DACL for its user alone, which Wine shows as the
                        # user's and the group's bits: none for others, none
                        # to run it.
                        self.assertEqual(mode & 0o117, 0, oct(mode))
                    else:
                        self.assertEqual(oct(mode), oct(made_there), "what a file made there gets")
                    os.kill(self.windows_process(HOLD_OUTPUT, windows_path(out)), signal.SIGINT)
                    p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.communicate()
                if not old:
                    # Once whole and in place: what a file made there gets.
                    code, _, stderr = COMPANION.run(windows_path(self.path("r")), windows_path(out))
                    self.assertEqual(code, 0, stderr)
                    self.assertEqual(oct(stat.S_IMODE(os.stat(out).st_mode)), oct(made_there))

    def test_windows_a_replaced_file_keeps_who_may_read_it(self):
        if not COMPANION.windows or WINDOW_SAVE is None:
            self.skipTest("a Windows matter (needs --window-save)")
        root = self.folder("r")
        self.folder("r", "a")
        rows = [0o600, 0o640, 0o644, 0o666]
        for old in rows:
            with self.subTest(oct(old)):
                modes = {}
                for program in (WINDOW_SAVE, COMPANION.program):
                    out = self.path("o%o.json" % old)
                    with open(out, "wb") as f:
                        f.write(b"old content")
                    os.chmod(out, old)
                    p = subprocess.run([COMPANION.runner, program, windows_path(root),
                                        windows_path(out)], stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=120)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertIn(b'"a" : {}', self.read(out))
                    modes[program] = stat.S_IMODE(os.stat(out).st_mode)
                    os.unlink(out)
                # The window program truncates the file it saves into: it
                # keeps its mode.
                self.assertEqual(oct(modes[WINDOW_SAVE]), oct(old))
                # The companion's new file takes the old one's DACL, which
                # Wine makes of the mode and makes a mode of again: others
                # keep what they had (was 0775 for every one of them).
                mode = modes[COMPANION.program]
                self.assertEqual(mode & 0o006, old & 0o006, oct(mode))
                self.assertEqual(mode & 0o600, 0o600, oct(mode))
                with self.subTest(oct(old) + ", the mode itself"):
                    if mode != old:
                        # Wine's own mapping: an entry of the owner gives the
                        # group its bits too, and reading gives running.
                        self.skipTest("Wine shows %s for the DACL of a %s file, as Windows would "
                                      "keep it" % (oct(mode), oct(old)))

    def test_windows_devices_and_pipes_are_written_as_the_bytes_come(self):
        if not COMPANION.windows or PIPE_READER is None:
            self.skipTest("a Windows matter (needs --pipe-reader)")
        root = self.folder("r")
        self.folder("r", "a")
        # NUL: taken, and no file of that name made.
        p = subprocess.run(COMPANION.argv(windows_path(root), "NUL"), cwd=self.dir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([n for n in os.listdir(self.dir) if n.lower() == "nul"], [])
        # A pipe of one instance, opened once (was: opened to look at, which
        # took its one instance, and then refused).
        received = self.path("received")
        name = "\\\\.\\pipe\\velmora-%d" % os.getpid()
        reader = self.start_helper(PIPE_READER, received, ".ready", old=False, argument=name)
        try:
            p = subprocess.run(COMPANION.argv(windows_path(root), name), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(reader.wait(timeout=60), 0)
        finally:
            if reader.poll() is None:
                reader.kill()
            reader.communicate()
        self.assertIn(b'"a" : {}', self.read(received))

    @staticmethod
    def windows_process(program, argument):
        """The Linux pid of the Wine process running program with argument:
        Wine shows the Windows command line as the process's, the program
        first (the scripts that started it name it further on)."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().decode("utf-8", "replace").split("\0")
            except OSError:
                continue
            if words[0] == program and argument in words:
                return int(pid)
        raise AssertionError("no process runs %s %s" % (program, argument))


class WalkEdges(TreeCase):
    """The walk where the system moves under it or gives it little: the
    walker's own entries in /proc, roots that cannot be listed, folders
    swapped for links, other devices, links that lead back up, deep chains
    and open-file limits."""

    def shim_env(self, delay_us, report=None):
        if SHIM is None:
            self.skipTest("no delay shim given (--shim)")
        env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_BENCH_DELAY_US=str(delay_us),
                   # The shim comes before a sanitizer's runtime when there is one.
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        if report is not None:
            env["VELMORA_BENCH_DELAY_REPORT"] = report
        return env

    def test_walk_of_proc_ends_for_any_number_of_jobs(self):
        if not os.path.isdir("/proc/self/fd"):
            self.skipTest("no /proc here")
        for jobs in (1, 2, 16):
            with self.subTest(jobs=jobs):
                out = self.path("proc%d.json" % jobs)
                started = time.monotonic()
                code, _, stderr = run(["--quiet", "--one-file-system", "--jobs", str(jobs),
                                       "/proc", out], timeout=60)
                self.assertIn(code, (0, 3), stderr)
                self.assertLess(time.monotonic() - started, 30)
                proc = load_document(self.read(out).decode("ascii"))["/proc/"]
                # The links of the walker's own entries lead to what it holds
                # open: each is written {} and not entered.
                for name in ("self", "thread-self"):
                    own = proc[name]
                    self.assertTrue(own["fd"], "its open folders are there")
                    self.assert_all_empty(own["fd"], name)
                    self.assertEqual((own["cwd"], own["root"]), ({}, {}), name)
                for task in proc["self"]["task"].values():
                    self.assert_all_empty(task["fd"], "task")

    def test_root_that_cannot_be_listed_is_refused(self):
        os.symlink("loop", self.path("loop"))
        self.folder("priv", "x")
        os.chmod(self.path("priv"), 0o700)
        self.folder("unreadable", "x")
        os.chmod(self.path("unreadable"), 0o311)
        rows = [
            ("a link to itself", self.path("loop"), False, "Too many levels of symbolic links"),
            ("a name longer than the system allows", self.path("x" * 300), False,
             "File name too long"),
            ("below a folder the user may not search", self.path("priv", "x"), True,
             "Permission denied"),
            ("a folder the user may not read", self.path("unreadable"), True,
             "Permission denied"),
        ]
        outdir = self.folder("out", mode=0o777)
        out = os.path.join(outdir, "o.json")
        for what, folder, unprivileged, reason in rows:
            with self.subTest(what):
                if unprivileged and not can_run_unprivileged():
                    self.skipTest("no unprivileged user can run the program here")
                with open(out, "wb") as f:
                    f.write(b"good old content")
                if unprivileged and os.geteuid() == 0:
                    os.chown(out, NOBODY, NOBODY) # a file the user could replace
                code, stdout, stderr = run([folder, out], unprivileged=unprivileged)
                self.assertEqual(code, 1, stderr)
                self.assertEqual(stderr, "velmora-export: cannot export '%s': %s\n"
                                 % (folder, reason))
                self.assertEqual(self.read(out), b"good old content", "OUTPUT is untouched")
                self.assertEqual(os.listdir(outdir), ["o.json"], "nothing made beside it")

    def test_no_follow_never_enters_a_folder_swapped_for_a_link(self):
        root = self.folder("r")
        self.folder("outside", "secret-inside")
        names = ["s%02d" % i for i in range(20)]
        for n in names:
            self.folder("r", n, "inner")
        # Each folder turns into a link to what lies outside and back, again
        # and again, while every open waits 2 ms: most opens meet a link
        # where a folder was listed.
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                for n in names:
                    p = os.path.join(root, n)
                    os.rename(p, p + ".away")
                    os.symlink(self.path("outside"), p)
                for n in names:
                    p = os.path.join(root, n)
                    os.unlink(p)
                    os.rename(p + ".away", p)
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            for attempt in range(8):
                out = self.path("o%d.json" % attempt)
                p = subprocess.run([COMPANION.program, "--no-follow", "--jobs", "1", root, out],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                   env=self.shim_env(2000))
                self.assertIn(p.returncode, (0, 3), p.stderr)
                self.assertNotIn(b"secret-inside", self.read(out), "attempt %d" % attempt)
        finally:
            stop.set()
            swapper.join()

    def test_one_file_system_leaves_another_device_unlisted(self):
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0 or not can_run_unprivileged():
            self.skipTest("a private tmpfs walked by another user needs root and unshare")
        root = self.folder("t")
        self.folder("t", "m")
        self.folder("t", "x")
        outdir = self.folder("out", mode=0o777)
        out = os.path.join(outdir, "o.json")
        script = ('mount -t tmpfs -o mode=0700 tmpfs "$1/m" || exit 77; '
                  'exec setpriv --reuid=%d --regid=%d --clear-groups "$2" --one-file-system "$1" "$3"'
                  % (NOBODY, NOBODY))
        p = subprocess.run([unshare, "-m", "sh", "-c", script, "sh", root, COMPANION.program,
                            out],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if p.returncode == 77 or b"unshare" in p.stderr:
            self.skipTest("no tmpfs can be mounted here: " + p.stderr.decode())
        self.assertEqual((p.returncode, p.stderr), (0, b""), "decided before it is listed")
        self.assertEqual(load_document(self.read(out).decode("ascii"))[root + "/"],
                         {"m": {}, "x": {}})

    def test_links_back_up_cost_no_listing(self):
        root = self.folder("r")
        for i in range(4000):
            os.symlink(".", self.path("r", "l%04d" % i))
        report = self.path("report")
        p = subprocess.run([COMPANION.program, "--jobs", "1", root, self.path("o.json")],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           env=self.shim_env(0, report))
        self.assertEqual(p.returncode, 0, p.stderr)
        tree = load_document(self.read(self.path("o.json")).decode("ascii"))[root + "/"]
        self.assertEqual(len(tree), 4000)
        self.assert_all_empty(tree, "links")
        # Each link's target is known from the listing: none is opened or read.
        with open(report) as f:
            counts = f.read().split()
        opens, reads = int(counts[1]), int(counts[3])
        self.assertLess(opens, 20, counts)
        self.assertLess(reads, 20, counts)

    def test_deep_chain_costs_what_its_folders_cost(self):
        levels = 40000
        root = self.folder("r")
        make_deep_chain(root, "c", levels)
        self.addCleanup(remove_tree, root)
        out = self.path("o.json")
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
        code, _, stderr = run(["--jobs", "1", root, out])
        user = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out).count(b'"c" : {'), levels)
        # Closing and finding levels must not look at the whole path each
        # time: that made this chain cost seconds of processor time.
        self.assertLess(user, 0.5, "user CPU seconds for %d levels" % levels)

    def skip_when_sanitized(self):
        if SANITIZED:
            self.skipTest("the sanitizers' runtime needs descriptors of its own (UBSan's "
                          "check of an object's type opens a pipe), which so low a limit "
                          "leaves none for")

    def test_open_file_limit_below_the_least_is_refused(self):
        self.skip_when_sanitized()
        self.folder("r", "a", "b")
        self.folder("r", "c")
        out = self.path("o.json")
        with open(out, "wb") as f:
            f.write(b"good old content")
        for limit in (4, 5):
            with self.subTest(limit=limit):
                code, _, stderr = run([self.path("r"), out], limit=limit)
                self.assertEqual(code, 1, stderr)
                self.assertEqual(stderr, "velmora-export: too few open files: the limit is %d, "
                                 "and a walk needs at least 6 (ulimit -n 6)\n" % limit)
                self.assertEqual(self.read(out), b"good old content")
        code, _, stderr = run(["--jobs", "4", self.path("r"), out], limit=6)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(load_document(self.read(out).decode("ascii"))[self.path("r") + "/"],
                         {"a": {"b": {}}, "c": {}})

    def test_open_file_limit_lowered_mid_walk(self):
        self.skip_when_sanitized()
        root = self.folder("r")
        for i in range(12):
            for j in range(12):
                for k in range(12):
                    os.makedirs(os.path.join(root, "a%d" % i, "b%d" % j, "c%d" % k))
        reference = self.path("ref.json")
        code, _, stderr = run(["--jobs", "1", root, reference])
        self.assertEqual(code, 0, stderr)
        for limit in (12, 6):
            with self.subTest(limit=limit):
                out = self.path("o%d.json" % limit)
                # 2,000 folders of three waits of 0.5 ms each, on 8 threads
                # until the limit falls.
                p = subprocess.Popen([COMPANION.program, "--jobs", "8", root, out],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.shim_env(500))
                time.sleep(0.3)
                resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (limit, limit))
                started = time.monotonic()
                _, stderr = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 0, stderr)
                self.assertLess(time.monotonic() - started, 30, "it goes on, with fewer threads")
                self.assertEqual(self.read(out), self.read(reference), "every folder written")


def acl(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


SHARED_ACL = acl((ACL_USER_OBJ, 6, NO_ID), (ACL_USER, 6, NAMED), (ACL_GROUP_OBJ, 6, NO_ID),
                 (ACL_MASK, 6, NO_ID), (ACL_OTHER, 0, NO_ID))


class ReplacingWrite(unittest.TestCase):
    """What the replacing write makes, keeps and leaves behind."""

    # What the Windows build is run through as well.
    WINDOWS_TOO = {"test_long_output_names_fit_their_temporary_file"}

    def setUp(self):
        if COMPANION.windows and self._testMethodName not in self.WINDOWS_TOO:
            self.skipTest("needs the Linux companion")
        self.dir = tempfile.mkdtemp(prefix="velmora-replace-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(Faults.remove, self.dir)
        self.tree = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(self.tree, "a"))
        root = (windows_path(self.tree) + "\\").replace("\\", "\\\\") if COMPANION.windows else (
            self.tree + "/")
        self.document = b'{\r\n"' + root.encode() + b'": {"a" : {}}\r\n}\r\n'

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def folder(self, name, mode, uid=0, gid=0):
        p = self.path(name)
        os.mkdir(p)
        os.chown(p, uid, gid)
        os.chmod(p, mode)
        return p

    def file(self, p, content=b"old content\n", mode=0o644, uid=0, gid=0):
        with open(p, "wb") as f:
            f.write(content)
        os.chown(p, uid, gid)
        os.chmod(p, mode)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def need_other_users(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as other users")
        if not can_run_unprivileged():
            self.skipTest("no unprivileged user can run the program here")

    def need_xattrs(self, *names):
        probe = self.file(self.path("probe"))
        try:
            for name in names:
                os.setxattr(probe, name, SHARED_ACL if name.startswith("system.") else b"x")
        except OSError as e:
            self.skipTest("this file system takes no %s attribute: %s" % (name, e))
        finally:
            os.unlink(probe)

    def export(self, out, preexec=None):
        code, _, stderr = COMPANION.run(COMPANION.path(self.tree), COMPANION.path(out),
                                        preexec=preexec)
        return code, stderr

    @contextlib.contextmanager
    def held(self, out, preexec=None, **delays_ms):
        """The companion, held still by the shim (create=, sync= in ms);
        ended on the way out if it is still running."""
        if SLOW_OUTPUT is None:
            self.skipTest("needs the shim that holds the program still (--slow-output)")
        env = dict(os.environ, LD_PRELOAD=SLOW_OUTPUT)
        for moment, ms in delays_ms.items():
            env["VELMORA_TEST_%s_DELAY_MS" % moment.upper()] = str(ms)
        p = subprocess.Popen([COMPANION.program, self.tree, out], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             preexec_fn=preexec)
        try:
            yield p
        finally:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def temporaries(self, folder):
        return [n for n in os.listdir(folder) if n.startswith(".") and n.endswith(".tmp")]

    def wait_for_temporary(self, p, folder):
        """The name of the new file beside OUTPUT, as soon as it is there."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = self.temporaries(folder)
            if found:
                self.assertEqual(len(found), 1, found)
                return os.path.join(folder, found[0])
            if p.poll() is not None:
                self.fail("ended (%d) before a temporary file was seen: %s"
                          % (p.returncode, p.stderr.read().decode("utf-8", "replace")))
            time.sleep(0.005)
        self.fail("no temporary file appeared")

    def wait_for_whole(self, p, temp):
        """Returns once temp holds the whole document (the program then syncs
        it, or is about to)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(temp, "rb") as f:
                if f.read() == self.document:
                    return
            if p.poll() is not None:
                self.fail("ended (%d) before the document was whole: %s"
                          % (p.returncode, p.stderr.read().decode("utf-8", "replace")))
            time.sleep(0.005)
        self.fail("the document did not become whole")

    def others_can_open(self, p):
        """Whether a user who is neither owner nor in the group opens p."""
        probe = subprocess.run(["sh", "-c", ': < "$1"', "sh", p], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60, preexec_fn=as_user(NOBODY, NOBODY))
        return probe.returncode == 0

    def test_the_new_file_is_the_writers_alone_until_it_is_whole(self):
        self.need_other_users()
        # A private FOLDER, written into a shared folder by its owner.
        os.chown(self.tree, OWNER, OWNER)
        os.chmod(self.tree, 0o700)
        shared = self.folder("shared", 0o1777)
        acl_folder = self.folder("acl", 0o777)
        rows = [
            # what, OUTPUT, old mode (None: new), umask, final mode
            ("a private OUTPUT replaced", os.path.join(shared, "report.json"), 0o600, 0o022, 0o600),
            ("a shared OUTPUT replaced", os.path.join(shared, "open.json"), 0o644, 0o077, 0o644),
            ("a new OUTPUT, umask 022", os.path.join(shared, "new.json"), None, 0o022, 0o644),
            ("a new OUTPUT, umask 027", os.path.join(shared, "new2.json"), None, 0o027, 0o640),
            # The default ACL, not the umask, gives a new file its mode.
            ("a new OUTPUT in a folder with a default ACL", os.path.join(acl_folder, "o.json"),
             None, 0o077, 0o660),
        ]
        try:
            os.setxattr(acl_folder, "system.posix_acl_default", SHARED_ACL)
        except OSError as e:
            rows.pop()
            print("no default ACL here (%s): that row is left out" % e, file=sys.stderr)
        for what, out, old_mode, mask, final in rows:
            with self.subTest(what):
                if old_mode is not None:
                    self.file(out, mode=old_mode, uid=OWNER, gid=OWNER)
                with self.held(out, as_user(OWNER, OWNER, umask=mask), create=1500,
                               sync=1500) as p:
                    temp = self.wait_for_temporary(p, os.path.dirname(out))
                    # Just made, and again when whole, just before it takes its place.
                    for moment in ("made", "whole"):
                        self.assertEqual(os.stat(temp).st_mode & 0o077, 0, moment)
                        self.assertFalse(self.others_can_open(temp), moment)
                        if moment == "made":
                            time.sleep(2)
                    self.assertEqual(p.wait(timeout=60), 0, p.stderr.read())
                self.assertEqual(self.read(out), self.document)
                self.assertEqual(oct(os.stat(out).st_mode & 0o7777), oct(final))
                self.assertEqual(self.temporaries(os.path.dirname(out)), [])
        if len(rows) == 5:
            # The ACL's own entries came with it, the named user among them.
            self.assertEqual(os.getxattr(rows[-1][1], "system.posix_acl_access"), SHARED_ACL)

    def test_owner_group_and_extended_attributes_are_kept(self):
        self.need_other_users()
        self.need_xattrs("user.velmora", "system.posix_acl_access")
        # A folder of a group whose members replace each other's files.
        team = self.folder("team", 0o770, gid=SHARED_GROUP)
        member = as_user(WRITER, WRITER, groups=[SHARED_GROUP])
        rows = [
            # what, who writes, old owner, old mode, owner after, group after
            ("a group member replaces a shared file", member, (OWNER, SHARED_GROUP), 0o660,
             (WRITER, SHARED_GROUP)),
            ("root replaces another user's file", None, (OWNER, SHARED_GROUP), 0o640,
             (OWNER, SHARED_GROUP)),
            ("the set-group-id bit stays with the group", member, (OWNER, SHARED_GROUP), 0o2660,
             (WRITER, SHARED_GROUP)),
            ("the set-user-id bit goes with an owner that cannot be kept", member,
             (OWNER, SHARED_GROUP), 0o4660, (WRITER, SHARED_GROUP)),
        ]
        for what, who, (uid, gid), mode, (uid_after, gid_after) in rows:
            with self.subTest(what):
                out = os.path.join(team, "shared.json")
                self.file(out, uid=uid, gid=gid)
                os.setxattr(out, "user.velmora", b"note")
                os.setxattr(out, "system.posix_acl_access", SHARED_ACL)
                # Set after the ACL, whose mask is the group's bits.
                os.chmod(out, mode)
                old_acl = os.getxattr(out, "system.posix_acl_access")
                code, stderr = self.export(out, who)
                self.assertEqual(code, 0, stderr)
                self.assertEqual(self.read(out), self.document)
                st = os.stat(out)
                self.assertEqual((st.st_uid, st.st_gid), (uid_after, gid_after))
                kept = mode if uid_after == uid else mode & ~stat.S_ISUID
                self.assertEqual(oct(st.st_mode & 0o7777), oct(kept))
                self.assertEqual(os.getxattr(out, "user.velmora"), b"note")
                self.assertEqual(os.getxattr(out, "system.posix_acl_access"), old_acl)
                self.assertEqual(sorted(os.listdir(team)), ["shared.json"])
                os.unlink(out)

    def test_every_name_of_a_hard_linked_output_gets_the_document(self):
        out = self.file(self.path("o.json"))
        os.link(out, self.path("other-name.json"))
        inode = os.stat(out).st_ino
        code, stderr = self.export(out)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(os.stat(out).st_ino, inode, "written in place")
        self.assertEqual(os.stat(out).st_nlink, 2)
        self.assertEqual(self.read(self.path("other-name.json")), self.document)
        self.assertEqual(sorted(os.listdir(self.dir)), ["o.json", "other-name.json", "tree"])

    def test_a_writable_output_that_may_not_be_replaced_is_written_in_place(self):
        self.need_other_users()
        rows = [
            # what, the folder's mode, the file's owner
            ("root's folder, which takes no new file", 0o755, 0),
            ("another user's file in a shared sticky folder", 0o1777, OWNER),
        ]
        for what, folder_mode, owner in rows:
            with self.subTest(what):
                folder = self.folder("f%o" % folder_mode, folder_mode)
                out = self.file(os.path.join(folder, "o.json"), mode=0o666, uid=owner, gid=owner)
                inode = os.stat(out).st_ino
                code, stderr = self.export(out, as_user(NOBODY, NOBODY))
                self.assertEqual(code, 0, stderr)
                self.assertEqual(self.read(out), self.document)
                st = os.stat(out)
                self.assertEqual((st.st_ino, st.st_uid, st.st_mode & 0o7777), (inode, owner, 0o666),
                                 "written in place")
                self.assertEqual(os.listdir(folder), ["o.json"])
        # A new file cannot be made in root's folder, in place or not.
        folder = self.path("f755")
        code, stderr = self.export(os.path.join(folder, "new.json"), as_user(NOBODY, NOBODY))
        self.assertEqual(code, 1, stderr)
        self.assertIn("Permission denied", stderr)
        self.assertEqual(os.listdir(folder), ["o.json"])

    def test_long_output_names_fit_their_temporary_file(self):
        # Folders of 250 bytes below this one, to a path of `length` bytes.
        def near_path_max(length, name_length):
            folder = self.dir
            while len(folder) + 251 + 1 + name_length <= length:
                folder = os.path.join(folder, "f" * 250)
            folder = os.path.join(folder, "g" * (length - len(folder) - 2 - name_length))
            os.makedirs(folder, exist_ok=True)
            return os.path.join(folder, "h" * name_length)
        rows = [
            ("241 bytes", "a" * 241, None),
            ("255 bytes", "b" * 255, None),
            # The cut would fall inside a two-byte character.
            ("255 bytes of accents after one letter", "c" + "\u00e9" * 127, None),
            # Within the system's 4,095 bytes of a path as `echo x >` takes
            # it, where the temporary name's 15 more bytes would not be.
            ("a new file at a path of 4,090 bytes", None, False),
            ("a file replaced at a path of 4,090 bytes", None, True),
        ]
        for what, name, old in rows:
            with self.subTest(what):
                if COMPANION.windows and (name is None or not name.isascii()):
                    # Windows counts a name's UTF-16 units (255 at most);
                    # under Wine the Linux file system counts its UTF-8
                    # bytes, and no name of 255 bytes fits with the suffix.
                    # The path's limit is the Linux system's.
                    self.skipTest("under Wine, names and paths are measured in Linux bytes")
                out = self.path(name) if name is not None else near_path_max(4090, 40)
                if old:
                    self.file(out)
                if SLOW_OUTPUT is not None and not COMPANION.windows:
                    with self.held(out, sync=300) as p:
                        temp = os.fsencode(self.wait_for_temporary(p, os.path.dirname(out)))
                        self.assertLessEqual(len(os.path.basename(temp)), 255)
                        self.assertLessEqual(len(temp), 4095)
                        # No half character: the name decodes strictly.
                        temp.decode("utf-8")
                        self.assertEqual(p.wait(timeout=60), 0, p.stderr.read())
                else:
                    code, stderr = self.export(out)
                    self.assertEqual(code, 0, stderr)
                self.assertEqual(self.read(out), self.document)
                self.assertEqual(self.temporaries(os.path.dirname(out)), [])

    def test_a_dangling_link_is_written_whole_or_not_at_all(self):
        outs = self.folder("outs", 0o755)
        other = self.folder("other", 0o755)
        # A chain of two relative links, the second in another folder, each
        # read from its own folder.
        os.symlink("../other/b.json", os.path.join(outs, "a.json"))
        os.symlink("c.json", os.path.join(other, "b.json"))
        code, stderr = self.export(os.path.join(outs, "a.json"))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(os.path.join(other, "c.json")), self.document)
        self.assertTrue(os.path.islink(os.path.join(other, "b.json")))
        self.assertEqual(sorted(os.listdir(other)), ["b.json", "c.json"])

        # A link into a file system that fills up: nothing is left there.
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0:
            self.skipTest("a small private tmpfs needs root and unshare")
        for i in range(1000):
            os.mkdir(os.path.join(self.tree, "n" * 100 + "%04d" % i))
        small = self.folder("small", 0o755)
        link = os.path.join(outs, "full.json")
        os.symlink(os.path.join(small, "o.json"), link)
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" || exit 77; '
                  '"$2" "$3" "$4"; code=$?; echo "left: $(ls -A "$1")" >&2; exit $code')
        p = subprocess.run([unshare, "-m", "sh", "-c", script, "sh", small, COMPANION.program,
                            self.tree, link], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        stderr = p.stderr.decode("utf-8", "replace")
        if p.returncode == 77 or "unshare" in stderr:
            self.skipTest("no tmpfs can be mounted here: " + stderr)
        self.assertEqual(p.returncode, 1, stderr)
        self.assertIn("No space left on device", stderr)
        self.assertEqual(stderr.splitlines()[-1], "left: ", "nothing made where the link leads")
        self.assertTrue(os.path.islink(link))

    def test_a_signal_removes_the_temporary_file(self):
        # Held as the whole document is in the file, or the moment the file
        # has been made, before the program has done anything more with it;
        # the signal comes there (in the first, once the document is whole:
        # the file appears as the walk begins, and a signal then would come
        # while the walk's threads start and end).
        written, made = {"sync": 3000}, {"create": 3000}
        rows = [
            ("SIGINT", signal.SIGINT, False, written),
            ("SIGTERM", signal.SIGTERM, False, written),
            ("SIGHUP", signal.SIGHUP, False, written),
            ("SIGINT, as the file is made", signal.SIGINT, False, made),
            ("SIGTERM, as the file is made", signal.SIGTERM, False, made),
            # nohup's: an ignored signal stays ignored, and the export goes on.
            ("SIGHUP, ignored", signal.SIGHUP, True, written),
            # The others whose default action ends the process.
            ("SIGQUIT", signal.SIGQUIT, False, written),
            ("SIGPIPE", signal.SIGPIPE, False, written),
            ("SIGALRM", signal.SIGALRM, False, written),
            ("SIGUSR1", signal.SIGUSR1, False, written),
            ("SIGUSR2", signal.SIGUSR2, False, written),
            ("SIGXCPU", signal.SIGXCPU, False, written),
            ("SIGVTALRM", signal.SIGVTALRM, False, written),
            ("SIGPROF", signal.SIGPROF, False, written),
            ("SIGPOLL", signal.SIGIO, False, written),
            ("SIGPWR", signal.SIGPWR, False, written),
            ("SIGRTMIN", signal.SIGRTMIN, False, written),
            ("SIGRTMAX, as the file is made", signal.SIGRTMAX, False, made),
            # A file-size limit's signal is ignored while the file is
            # written (the limit comes back as EFBIG): the export goes on.
            ("SIGXFSZ", signal.SIGXFSZ, False, written),
        ]
        for what, sig, ignored, moment in rows:
            with self.subTest(what):
                if sig == signal.SIGPIPE and "thread" in SANITIZED:
                    # Where it lands is not the row's to choose: sent as the
                    # walk's threads started, it hung the runtime (the handler
                    # called inside the runtime's own pthread_mutex_lock,
                    # waiting for its slot lock) or failed that CHECK, a few
                    # runs in a hundred side by side.
                    self.skipTest("ThreadSanitizer takes every SIGPIPE for one the thread "
                                  "raised itself (a write to a closed pipe) and runs the "
                                  "handler at once, wherever the thread is: one sent by "
                                  "another process can land inside the runtime's own "
                                  "bookkeeping, which then hangs or fails its CHECK of "
                                  "thr->slot. The native and AddressSanitizer builds run "
                                  "this row.")
                # What a failed row left would be taken for the next one's.
                for left in self.temporaries(self.dir):
                    os.unlink(os.path.join(self.dir, left))
                out = self.file(self.path("o.json"))
                # Set either way: a test run in the background (`&` in a
                # shell) would hand SIGINT on ignored.
                disposition = signal.SIG_IGN if ignored else signal.SIG_DFL

                def preexec():
                    signal.signal(sig, disposition)
                    # SIGQUIT's and SIGXCPU's default action dumps a core.
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                with self.held(out, preexec, **moment) as p:
                    temp = self.wait_for_temporary(p, self.dir)
                    if moment is written:
                        self.wait_for_whole(p, temp)
                    p.send_signal(sig)
                    code = p.wait(timeout=60)
                    stderr = p.stderr.read()
                if ignored or sig == signal.SIGXFSZ:
                    self.assertEqual(code, 0, stderr)
                    self.assertEqual(self.read(out), self.document)
                else:
                    # The shell's 128 + signal: ended by the signal itself.
                    self.assertEqual(code, -sig, stderr)
                    self.assertEqual(self.read(out), b"old content\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["o.json", "tree"])


def make_wide_tree(root, folders, name_length=100):
    """A folder of `folders` subfolders with long names: a document of
    about folders * (name_length + 6) bytes."""
    os.makedirs(root)
    for i in range(folders):
        os.mkdir(os.path.join(root, "%0*d" % (name_length, i)))


class InPlaceWrite(unittest.TestCase):
    """An OUTPUT written in place (it has a second name, or its folder takes
    no new file) holds its old bytes or the whole new document after every
    failure that can be foreseen: no room, no scratch file, a file-size
    limit, a signal or another export during the copy."""

    @classmethod
    def setUpClass(cls):
        if COMPANION.windows:
            raise unittest.SkipTest("needs the Linux companion")
        cls.base = tempfile.mkdtemp(prefix="velmora-inplace-")
        os.chmod(cls.base, 0o755)
        # About 1.06 MB of document, and another tree of about 0.53 MB.
        cls.tree = os.path.join(cls.base, "tree")
        make_wide_tree(cls.tree, 10000)
        cls.other_tree = os.path.join(cls.base, "other")
        make_wide_tree(cls.other_tree, 5000)
        cls.document = cls.reference(cls.tree)
        cls.other_document = cls.reference(cls.other_tree)

    @classmethod
    def tearDownClass(cls):
        Faults.remove(cls.base)

    @classmethod
    def reference(cls, tree):
        out = os.path.join(cls.base, "reference.json")
        code, _, stderr = COMPANION.run("--jobs", "1", tree, out)
        if code != 0:
            raise AssertionError(stderr)
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
        return data

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-inplace-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(Faults.remove, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def linked(self, content=b"old content\n"):
        """OUTPUT with a second name: written in place."""
        out = self.path("out.json")
        with open(out, "wb") as f:
            f.write(content)
        os.link(out, self.path("other.json"))
        return out

    def shim_env(self, **values):
        if SLOW_OUTPUT is None:
            self.skipTest("needs the shim that holds the program still (--slow-output)")
        env = dict(os.environ, LD_PRELOAD=SLOW_OUTPUT,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        for name, value in values.items():
            env["VELMORA_TEST_" + name.upper()] = str(value)
        return env

    def mounted(self, script, *args):
        """Runs script (sh, with args) in a private mount namespace, where it
        may mount tmpfs file systems; its status and stderr."""
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0:
            self.skipTest("a small private tmpfs needs root and unshare")
        p = subprocess.run([unshare, "-m", "sh", "-c", script, "sh"] + list(args),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        stderr = p.stderr.decode("utf-8", "replace")
        if p.returncode == 77 or "unshare:" in stderr:
            self.skipTest("no tmpfs can be mounted here: " + stderr)
        return p.returncode, stderr

    def test_a_failure_before_the_document_is_whole_keeps_the_old_bytes(self):
        if not can_run_unprivileged():
            self.skipTest("no unprivileged user can run the program here")
        # Each row: OUTPUT made in $m (a tmpfs of the row's size, or a folder
        # of root's that takes no new file), the companion run, and what is
        # there afterwards kept in $kept.
        on_tmpfs = ('mount -t tmpfs -o size=$size tmpfs "$m" || exit 77; '
                    'head -c $old /dev/zero | tr "\\0" x > "$m/out.json"; '
                    'ln "$m/out.json" "$m/other.json"; ')
        in_roots_folder = ('chmod 755 "$m"; head -c $old /dev/zero | tr "\\0" x > "$m/out.json"; '
                           'chmod 666 "$m/out.json"; '
                           '[ "$size" = - ] || mount -t tmpfs -o size=$size tmpfs "$t" || exit 77; ')
        run = ('$prefix env $vars "$program" --quiet "$tree" "$m/out.json"; code=$?; '
               'cp "$m/out.json" "$kept"; echo left: $(ls -A "$m") >&2; exit $code')
        as_nobody = "setpriv --reuid=%d --regid=%d --clear-groups" % (NOBODY, NOBODY)
        rows = [
            # what, setup, tmpfs size, old bytes, prefix, environment, written, reason
            ("a second name, on a file system too small for the document", on_tmpfs, "512k",
             12, "", "", False, "No space left on device"),
            ("a second name, 600 KB on 1,280 KiB: the document fits once the old one goes",
             on_tmpfs, "1280k", 600000, "", "", True, None),
            ("the same where the file system cannot reserve room", on_tmpfs, "1280k", 600000,
             "", "$shim VELMORA_TEST_NO_FALLOCATE=1", True, None),
            ("too small, and the file system cannot reserve room", on_tmpfs, "512k", 12, "",
             "$shim VELMORA_TEST_NO_FALLOCATE=1", False, "No space left on device"),
            ("root's folder, and no folder for a scratch file", in_roots_folder, "-", 12,
             as_nobody, "TMPDIR=/nonexistent", True, None),
            ("root's folder, and a scratch file that cannot grow", in_roots_folder, "256k", 12,
             as_nobody, "TMPDIR=$t", True, None),
            # Its scratch file on OUTPUT's own file system, no room for the
            # document twice: it waits in memory instead (was: no room).
            ("a second name, TMPDIR on the same 1,600 KiB file system", on_tmpfs, "1600k", 12,
             "", "TMPDIR=$m", True, None),
        ]
        for what, setup, size, old, prefix, env, written, reason in rows:
            with self.subTest(what):
                if "$shim" in env:
                    if SLOW_OUTPUT is None:
                        self.skipTest("needs the shim (--slow-output)")
                    env = env.replace("$shim", "LD_PRELOAD=%s ASAN_OPTIONS=%s:verify_asan_link_order=0"
                                      % (SLOW_OUTPUT, os.environ.get("ASAN_OPTIONS", "")))
                m = self.path("m")
                t = self.path("t")
                for d in (m, t):
                    os.makedirs(d, exist_ok=True)
                kept = self.path("kept")
                script = ('m=$1 t=$2 size=$3 old=$4 prefix=$5 vars=$6 program=$7 tree=$8 kept=$9; '
                          + setup + run)
                code, stderr = self.mounted(script, m, t, size, str(old), prefix,
                                            env.replace("$t", t).replace("$m", m),
                                            COMPANION.program, self.tree, kept)
                after = self.read(kept)
                left = stderr.splitlines()[-1].split()[1:]
                if written:
                    self.assertEqual(code, 0, stderr)
                    self.assertTrue(after == self.document, "%d bytes, not the document"
                                    % len(after))
                else:
                    self.assertEqual(code, 1, stderr)
                    self.assertIn(reason, stderr)
                    self.assertTrue(after == b"x" * old, "%d bytes, not the old ones" % len(after))
                self.assertIn("out.json", left)
                self.assertEqual([n for n in left if n.endswith(".tmp")], [], "nothing left")
                shutil.rmtree(m)
                shutil.rmtree(t)

    def test_a_file_size_limit_is_told_and_leaves_every_file_as_it_was(self):
        # ulimit -f 256: each write that would cross it fails with EFBIG (the
        # companion ignores SIGXFSZ, which would end it with the file left).
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
        rows = [
            ("a new OUTPUT", None),
            ("an OUTPUT replaced", "plain"),
            ("an OUTPUT written in place", "linked"),
        ]
        for what, old in rows:
            with self.subTest(what):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                out = self.path("out.json")
                if old == "plain":
                    with open(out, "wb") as f:
                        f.write(b"old content\n")
                elif old == "linked":
                    self.linked()
                code, _, stderr = COMPANION.run(self.tree, out, preexec=limited)
                self.assertEqual(code, 1, stderr)
                self.assertIn("File too large", stderr)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 [] if old is None else
                                 ["other.json", "out.json"] if old == "linked" else ["out.json"])
                if old is not None:
                    self.assertEqual(self.read(out), b"old content\n")

    def wait_for_copy(self, p, out, old_size):
        """Until the copy into OUTPUT has begun: its size is no longer the old."""
        deadline = time.monotonic() + 60
        while os.stat(out).st_size == old_size:
            if p.poll() is not None:
                self.fail("ended (%d) before the copy began: %s"
                          % (p.returncode, p.stderr.read().decode("utf-8", "replace")))
            if time.monotonic() > deadline:
                self.fail("the copy did not begin")
            time.sleep(0.002)

    def test_a_signal_during_the_copy_ends_it_whole(self):
        # Each 64 KiB read back from the scratch file waits 25 ms: the copy of
        # the document takes about 0.4 s, and the signal comes at its start.
        rows = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1]
        for sig in rows:
            with self.subTest(signal.Signals(sig).name):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                out = self.linked()

                def preexec():
                    signal.signal(sig, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                p = subprocess.Popen([COMPANION.program, "--jobs", "1", self.tree, out],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=preexec,
                                     env=self.shim_env(read_delay_ms=25))
                try:
                    self.wait_for_copy(p, out, 12)
                    p.send_signal(sig)
                    code = p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.communicate()
                self.assertEqual(code, -sig, "ended by the signal, once the copy was whole")
                after = self.read(self.path("other.json"))
                self.assertTrue(after == self.document, "%d bytes, not the document" % len(after))
                self.assertEqual(sorted(os.listdir(self.dir)), ["other.json", "out.json"])

    def test_two_exports_into_one_file_write_one_after_the_other(self):
        out = self.linked()
        # The first one's copy is slow; the second comes in the middle of it.
        first = subprocess.Popen([COMPANION.program, "--jobs", "1", self.tree, out],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=self.shim_env(read_delay_ms=25))
        try:
            self.wait_for_copy(first, out, 12)
            code, _, stderr = COMPANION.run(self.other_tree, out)
            self.assertEqual(code, 0, stderr)
            self.assertEqual(first.wait(timeout=60), 0, first.stderr.read())
        finally:
            if first.poll() is None:
                first.kill()
            first.communicate()
        after = self.read(self.path("other.json"))
        # The second waited for the first's copy, then wrote its own whole.
        self.assertTrue(after == self.other_document,
                        "%d bytes: the second document is %d, the first %d"
                        % (len(after), len(self.other_document), len(self.document)))

    def test_a_link_planted_during_the_walk_is_never_followed(self):
        # A shared folder whose members may replace each other's names (no
        # kernel protection of links applies there): while the walk is
        # held, another member swaps OUTPUT, written in place for its
        # second name, for a link to a file of the victim's.
        tree = self.path("tree")
        for folder in ("a", "hold", "z"):
            os.makedirs(os.path.join(tree, folder, "x"))
        code, _, stderr = COMPANION.run("--jobs", "1", tree, self.path("reference.json"))
        self.assertEqual(code, 0, stderr)
        document = self.read(self.path("reference.json"))
        out = self.linked()
        precious = self.path("precious")
        with open(precious, "wb") as f:
            f.write(b"the victim's own\n")
        release = self.path("release")
        p = subprocess.Popen([COMPANION.program, "--jobs", "1", tree, out],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE,
                             env=self.shim_env(hold_at="hold", hold_until=release))
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(release + ".held"):
                if p.poll() is not None or time.monotonic() > deadline:
                    self.fail("the walk was not held: %s" % p.stderr.read())
                time.sleep(0.002)
            os.symlink(precious, self.path("planted"))
            os.rename(self.path("planted"), out)
            open(release, "wb").close()
            code = p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.assertEqual(code, 0)
        self.assertEqual(self.read(precious), b"the victim's own\n", "the link was followed")
        self.assertTrue(self.read(self.path("other.json")) == document,
                        "the file chosen at the start has the document")
        self.assertTrue(os.path.islink(out))

    def test_a_lock_in_the_way_is_told_at_once(self):
        out = self.linked()
        with open("/proc/self/comm") as f:
            me = "'%s' (process %d)" % (f.read().strip(), os.getpid())
        rows = [
            # what, options, waits for the lock
            ("waits as long as it takes", [], True),
            ("--lock-wait 0 gives up at once", ["--lock-wait", "0"], False),
        ]
        for what, options, waits in rows:
            with self.subTest(what):
                with open(out, "wb") as f:
                    f.write(b"old content\n")
                held = open(out, "rb")
                fcntl.flock(held, fcntl.LOCK_SH)
                p = subprocess.Popen([COMPANION.program] + options + [self.tree, out],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
                try:
                    # Told before it waits: the line comes while the lock is held.
                    ready, _, _ = select.select([p.stderr], [], [], 60)
                    line = p.stderr.readline().decode("utf-8", "replace") if ready else ""
                    meanwhile = self.read(self.path("other.json"))
                    if not waits:
                        code = p.wait(timeout=60)
                    held.close()
                    if waits:
                        code = p.wait(timeout=60)
                    rest = p.stderr.read().decode("utf-8", "replace")
                finally:
                    held.close()
                    if p.poll() is None:
                        p.kill()
                    p.communicate()
                self.assertEqual(line, "velmora-export: '%s' is locked by %s: %s\n"
                                 % (out, me, "waiting until it is let go" if waits
                                    else "waiting at most 0 s"))
                self.assertEqual(meanwhile, b"old content\n")
                if waits:
                    self.assertEqual((code, rest), (0, ""))
                    self.assertTrue(self.read(self.path("other.json")) == self.document)
                else:
                    self.assertEqual(code, 1, rest)
                    self.assertIn("cannot write '%s': still locked by %s after 0 s" % (out, me),
                                  rest)
                    self.assertEqual(self.read(out), b"old content\n")

    def test_a_scratch_file_that_cannot_be_read_back_is_named(self):
        # The scratch file is made beside OUTPUT (the same file system as the
        # temporary folder here): its folder's name is quoted as any name
        # (was: ESC raw on the terminal).
        rows = [("a plain folder", "plain", "'%s/plain'" % self.dir),
                ("a folder named with ESC", "a\033]0;x", "'%s/a'$'\\033'']0;x'" % self.dir)]
        for what, name, shown in rows:
            with self.subTest(what):
                folder = self.path(name)
                os.mkdir(folder)
                out = os.path.join(folder, "out.json")
                with open(out, "wb") as f:
                    f.write(b"old content\n")
                os.link(out, os.path.join(folder, "other.json"))
                p = subprocess.run([COMPANION.program, "--jobs", "1", self.tree, out],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                   env=self.shim_env(read_errno=5))
                stderr = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 1, stderr)
                self.assertNotIn("\033", stderr, "a raw ESC")
                self.assertRegex(stderr, r"scratch file in (%s|'%s'): Input/output error"
                                 % (re.escape(shown), re.escape(tempfile.gettempdir())))
                self.assertEqual(self.read(os.path.join(folder, "other.json")),
                                 b"old content\n")


class OutputForms(unittest.TestCase):
    """OUTPUT in the forms shell users write it: the caller's descriptors
    (/dev/stdout, /dev/fd/N, /proc/self/fd/N) are written as the very
    descriptor, at its position and in its mode, as OUTPUT - writes; pipes,
    sockets and devices are opened and written, never replaced."""

    def setUp(self):
        if COMPANION.windows:
            self.skipTest("needs the Linux companion")
        self.dir = tempfile.mkdtemp(prefix="velmora-forms-")
        self.addCleanup(Faults.remove, self.dir)
        self.tree = os.path.join(self.dir, "t")
        os.makedirs(os.path.join(self.tree, "a"))
        self.document = b'{\r\n"%s/": {"a" : {}}\r\n}\r\n' % self.tree.encode()

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_descriptors_pipes_and_devices_are_written_where_they_lead(self):
        doc = self.document
        rows = [
            # what, the bash script ($P the program, $T the tree), exit status,
            # {file: its bytes afterwards}
            ("appended to a log", 'echo previous > log.txt; "$P" "$T" /dev/stdout >> log.txt',
             0, {"log.txt": b"previous\n" + doc}),
            ("between what the script writes around it",
             '{ echo header; "$P" "$T" /dev/stdout; echo footer; } > all.txt',
             0, {"all.txt": b"header\n" + doc + b"footer\n"}),
            ("a descriptor opened to append",
             'exec 5>>f; echo before >&5; "$P" "$T" /dev/fd/5; echo after >&5',
             0, {"f": b"before\n" + doc + b"after\n"}),
            ("a descriptor whose file is gone",
             'exec 6>gone.txt; rm gone.txt; "$P" "$T" /dev/fd/6 && cat /proc/$$/fd/6 > kept.txt',
             0, {"kept.txt": doc}),
            ("standard error", '"$P" "$T" /dev/stderr 2> err.txt', 0, {"err.txt": doc}),
            ("/proc/self/fd/1", '"$P" "$T" /proc/self/fd/1 > one.txt', 0, {"one.txt": doc}),
            ("a pipe", 'set -o pipefail; "$P" "$T" /dev/stdout | cat > piped.txt',
             0, {"piped.txt": doc}),
            ("a process substitution",
             '"$P" "$T" >(gzip > t.json.gz); code=$?; wait $!; gunzip -c t.json.gz > z.txt; '
             'exit $code', 0, {"z.txt": doc}),
            ("a named pipe, its reader waited for",
             'mkfifo p; cat p > fifo.txt & "$P" "$T" p; code=$?; wait; [ -p p ] || exit 9; '
             'exit $code', 0, {"fifo.txt": doc}),
            ("a device", '"$P" "$T" /dev/null && [ -c /dev/null ]', 0, {}),
            ("a descriptor opened to read",
             'echo kept > in.txt; exec 7<in.txt; "$P" -q "$T" /dev/fd/7 2> why.txt',
             1, {"in.txt": b"kept\n"}),
            ("a descriptor not open",
             '"$P" "$T" /dev/fd/9 2> why.txt; code=$?; [ ! -e 9 ] || exit 9; exit $code', 1, {}),
        ]
        for what, script, status, files in rows:
            with self.subTest(what):
                p = subprocess.run(["bash", "-c", script], cwd=self.dir, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120,
                                   env=dict(os.environ, P=COMPANION.program, T=self.tree))
                self.assertEqual(p.returncode, status, p.stderr)
                for name, content in files.items():
                    self.assertEqual(self.read(name), content, name)
                if status != 0:
                    self.assertIn(b"Bad file descriptor", self.read("why.txt"))
                # Nothing made beside: no file named after a descriptor's
                # text ("gone.txt (deleted)", "pipe:[1234]").
                self.assertEqual([n for n in os.listdir(self.dir)
                                  if "(deleted)" in n or n.startswith(("pipe:", "."))], [])

    def test_a_socket_handed_over_is_written(self):
        ours, theirs = socket.socketpair()
        with ours, theirs:
            p = subprocess.Popen([COMPANION.program, self.tree, "/dev/stdout"],
                                 stdin=subprocess.DEVNULL, stdout=theirs, stderr=subprocess.PIPE)
            theirs.close()
            received = b""
            while chunk := ours.recv(65536):
                received += chunk
            code = p.wait(timeout=60)
            stderr = p.stderr.read()
            p.stderr.close()
        self.assertEqual(code, 0, stderr)
        self.assertEqual(received, self.document)


def main():
    global COMPANION, HOLDER, HOLD_OUTPUT, WINDOW_SAVE, PIPE_READER, SLOW_OUTPUT, SHIM, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--holder")
    parser.add_argument("--hold-output")
    parser.add_argument("--window-save", help="the window program's export, under Wine")
    parser.add_argument("--pipe-reader", help="a named pipe's server, under Wine")
    parser.add_argument("--slow-output")
    parser.add_argument("--shim", help="the delay shim, for LD_PRELOAD")
    parser.add_argument("--sanitized", default="", metavar="LIST",
                        help="the sanitizers the program runs, comma-separated (address,undefined)")
    args, rest = parser.parse_known_args()
    COMPANION = Program(os.path.abspath(args.program), args.runner)
    HOLDER, HOLD_OUTPUT, WINDOW_SAVE = args.holder, args.hold_output, args.window_save
    PIPE_READER = args.pipe_reader
    SHIM = args.shim
    SANITIZED = frozenset(n for n in args.sanitized.split(",") if n)
    SLOW_OUTPUT = os.path.abspath(args.slow_output) if args.slow_output else None
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
