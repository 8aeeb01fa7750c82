#!/usr/bin/env python3
"""The companion as a user runs it: arguments, exit codes, messages, files.

Runs the native program directly, or the Windows one through --runner (the
Wine wrapper), with Linux paths handed over as Z:\\ paths. --shim names the
delay shim (LD_PRELOAD), which makes a walk last long enough to show its
progress line on a terminal.
"""
import argparse
import os
import pty
import re
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import Program, load_document, make_deep_chain, remove_tree  # noqa: E402

COMPANION = None
SHIM = None
SANITIZED = False
NOBODY = 65534


def windows():
    return COMPANION.windows


def arg_path(path):
    """A path as the program under test spells it."""
    return COMPANION.path(path)


def sep():
    return "\\" if windows() else "/"


def quoted(text):
    """Printable text as the program's messages quote it: as cmd and
    PowerShell take a path on Windows, as a POSIX shell reads it elsewhere."""
    return '"%s"' % text if windows() else "'%s'" % text


def run(*args, timeout=120, open_files=None):
    return COMPANION.run(*args, timeout=timeout, open_files=open_files)


def chain_depth(tree, name):
    depth = 1
    while tree:
        assert list(tree) == [name], list(tree)
        tree = tree[name]
        depth += 1
    return depth


def json_key(path):
    out = []
    for ch in path:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 32:
            out.append("\\u%04X" % ord(ch))
        elif ord(ch) > 127:
            out.append("".join("\\u%04X" % u for u in utf16_units(ch)))
        else:
            out.append(ch)
    return "".join(out)


def utf16_units(ch):
    b = ch.encode("utf-16-le")
    return [int.from_bytes(b[i:i + 2], "little") for i in range(0, len(b), 2)]


def document(root_text, members=""):
    return ("{\r\n\"" + json_key(root_text) + "\": {" + members + "}\r\n}\r\n").encode("ascii")


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def can_run_as_nobody():
    """True where another user can be had (root) and can run the program."""
    if windows() or os.geteuid() != 0:
        return False
    try:
        p = subprocess.run([COMPANION.program, "--version"], stdin=subprocess.DEVNULL,
                           capture_output=True, preexec_fn=drop_to_nobody, timeout=60)
    except OSError:
        return False
    return p.returncode == 0


def run_on_terminals(argv, same, env=None, timeout=120):
    """Runs argv with standard error on a terminal and standard output on
    that terminal too (same) or on another one: the exit status and what
    each terminal showed, (stdout's, stderr's); with same, both are the
    one terminal's."""
    err_master, err_slave = pty.openpty()
    out_master, out_slave = (err_master, err_slave) if same else pty.openpty()
    # "{terminal}" in argv: standard error's terminal by its name.
    argv = [a.replace("{terminal}", os.ttyname(err_slave)) for a in argv]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out_slave, stderr=err_slave,
                         env=env)
    os.close(err_slave)
    if not same:
        os.close(out_slave)
    shown = {fd: b"" for fd in {err_master, out_master}}
    open_masters = set(shown)
    while open_masters:
        ready, _, _ = select.select(list(open_masters), [], [], timeout)
        if not ready:
            p.kill()
            raise AssertionError("the program did not end on its terminal")
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO: the last writer is gone
                data = b""
            if data:
                shown[fd] += data
            else:
                open_masters.discard(fd)
    code = p.wait(timeout)
    for fd in shown:
        os.close(fd)
    return code, shown[out_master], shown[err_master]


class Companion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def folder(self, *parts):
        p = self.path(*parts)
        os.makedirs(p, exist_ok=True)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def root_another_user_walks(self):
        """A folder r that the user nobody may list, for the folders made in
        it that nobody may not; the test is skipped where there is no such
        user to run the program as."""
        if not can_run_as_nobody():
            self.skipTest("folders another user cannot read need root and a program that "
                          "user can run")
        os.chmod(self.dir, 0o755)
        root = self.folder("r")
        os.chmod(root, 0o755)
        return root

    def test_usage_errors_write_nothing(self):
        root = self.folder("r")
        out = self.path("out.json")
        rows = [
            ("no arguments", []),
            ("only options", ["--sort", "-q"]),
            ("empty folder", ["", arg_path(out)]),
            ("empty output", [arg_path(root), ""]),
            ("extra argument", [arg_path(root), arg_path(out), "extra"]),
            ("unknown option", ["--frobnicate", arg_path(root), arg_path(out)]),
            ("--jobs without a count", [arg_path(root), arg_path(out), "--jobs"]),
            ("--jobs 0", ["--jobs", "0", arg_path(root), arg_path(out)]),
            ("--jobs 257", ["--jobs=257", arg_path(root), arg_path(out)]),
            ("--jobs not a number", ["--jobs", "four", arg_path(root), arg_path(out)]),
            ("--max-depth without a count", [arg_path(root), arg_path(out), "--max-depth"]),
            ("--max-depth negative", ["--max-depth=-1", arg_path(root), arg_path(out)]),
            ("a flag given a value", ["--sort=yes", arg_path(root), arg_path(out)]),
        ]
        for what, args in rows:
            with self.subTest(what):
                code, stdout, stderr = run(*args)
                self.assertEqual(code, 2, stderr)
                self.assertIn("usage: velmora-export", stderr)
                self.assertEqual(stdout, "")
                self.assertFalse(os.path.exists(out))

    def test_help_and_version(self):
        code, stdout, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertIn("usage: velmora-export", stdout)
        self.assertIn("Exit status", stdout)
        for option in ("--jobs N", "--max-depth N", "--sort", "--no-follow", "--one-file-system",
                       "--quiet", "--all-unlisted", "--help", "--version"):
            self.assertRegex(stdout, r"\n  (-[A-Za-z], |    )%s  " % option)
        for status in "0123":
            self.assertRegex(stdout, r"\n  %s  \S" % status)
        code, stdout, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(stdout.strip(), r"^velmora-export \d+\.\d+\.\d+$")
        if windows():
            return
        # Text that could not be shown is a failure, as a document would be.
        for option in ("--help", "--version"):
            for what, redirect, reason in (("closed", ">&-", "Bad file descriptor"),
                                           ("full", ">/dev/full", "No space left on device")):
                with self.subTest(option=option, stdout=what):
                    p = subprocess.run(["sh", "-c", '"$0" "$1" ' + redirect, COMPANION.program,
                                        option],
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertEqual(p.stderr.decode(),
                                     "velmora-export: cannot write standard output: %s\n" % reason)

    def test_writes_the_document_exactly_as_named(self):
        root = self.folder("tree")
        self.folder("tree", "only")
        with open(self.path("tree", "file.txt"), "w") as f:
            f.write("x")
        rows = [
            ("without trailing separator", arg_path(root)),
            ("with trailing separator", arg_path(root) + sep()),
        ]
        for what, folder in rows:
            with self.subTest(what):
                out = self.path("tree.txt")
                code, stdout, stderr = run(folder, arg_path(out))
                self.assertEqual((code, stdout, stderr), (0, "", ""))
                self.assertEqual(self.read(out),
                                 document(arg_path(root) + sep(), '"only" : {}'))
                self.assertFalse(os.path.exists(out + ".json"), "no extension is added")

    def test_accented_names_are_escaped(self):
        root = self.folder("r")
        self.folder("r", "Caf\u00e9")
        out = self.path("o.json")
        code, _, stderr = run(arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out), document(arg_path(root) + sep(), '"Caf\\u00E9" : {}'))

    def test_options_end_at_double_dash(self):
        root = self.folder("-r")
        out = self.path("o.json")
        code, _, stderr = run("--", arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out), document(arg_path(root) + sep()))

    def test_what_is_not_a_folder_is_refused_and_touches_nothing(self):
        a_file = self.path("a-file")
        with open(a_file, "wb") as f:
            f.write(b"x")
        out = self.path("o.json")
        rows = [
            ("missing", arg_path(self.path("missing")), "No such file" if not windows() else ""),
            ("a file", arg_path(a_file), "Not a directory" if not windows() else "Not a folder"),
            ("standard input", "-", "standard input is not a folder"),
        ]
        for what, folder, reason in rows:
            with self.subTest(what):
                with open(out, "wb") as f:
                    f.write(b"good old content\n")
                code, stdout, stderr = run(folder, arg_path(out))
                self.assertEqual((code, stdout), (1, ""), stderr)
                self.assertIn("velmora-export: cannot export %s: " % quoted(folder), stderr)
                self.assertIn(reason, stderr)
                self.assertEqual(self.read(out), b"good old content\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a-file", "o.json"], "nothing else made")

    def test_a_good_file_is_replaced_only_whole(self):
        root = self.folder("r")
        self.folder("r", "a")
        out = self.path("o.json")
        with open(out, "wb") as f:
            f.write(b"old")
        os.chmod(out, 0o640)
        code, _, stderr = run(arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out), document(arg_path(root) + sep(), '"a" : {}'))
        self.assertEqual(sorted(os.listdir(self.dir)), ["o.json", "r"], "no temporary file left")
        if not windows():
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o640, "the file keeps its mode")
            # Through a link, the file it leads to is replaced and the link kept.
            os.symlink("o.json", self.path("link.json"))
            code, _, stderr = run(arg_path(root), self.path("link.json"))
            self.assertEqual(code, 0, stderr)
            self.assertTrue(os.path.islink(self.path("link.json")))
            self.assertEqual(self.read(out), document(arg_path(root) + sep(), '"a" : {}'))

    def test_dash_writes_standard_output(self):
        root = self.folder("r")
        self.folder("r", "a")
        p = subprocess.run(COMPANION.argv(arg_path(root), "-"), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, document(arg_path(root) + sep(), '"a" : {}'))
        self.assertFalse(os.path.exists("-"))
        if windows():
            return
        for what, redirect in (("closed", ">&-"), ("full", ">/dev/full")):
            with self.subTest(what):
                p = subprocess.run(["sh", "-c", '"$0" "$1" - ' + redirect, COMPANION.program, root],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(b"standard output", p.stderr)

    def test_options_shape_the_tree(self):
        root = self.folder("r")
        for name in ("b", "a", "C", "\u00e9", "_"):
            self.folder("r", name, "inner", "deeper")
        self.folder("elsewhere", "x")
        os.symlink(self.path("elsewhere"), self.path("r", "link"))
        key = arg_path(root) + sep()

        def export(*options):
            out = self.path("o.json")
            code, _, stderr = run(*options, arg_path(root), arg_path(out))
            self.assertEqual(code, 0, stderr)
            text = self.read(out).decode("ascii")
            return load_document(text)[key], text

        _, text = export("--sort")
        # UTF-16 code-unit order: upper case, underscore, lower case, accented.
        order = [n for n in ("C", "_", "a", "b", "link", "\\u00E9") if '"%s" : ' % n in text]
        self.assertEqual(sorted(order, key=lambda n: text.index('"%s" : ' % n)),
                         ["C", "_", "a", "b", "link", "\\u00E9"])
        tree, _ = export("--no-follow")
        self.assertEqual(tree["a"], {"inner": {"deeper": {}}})
        # Wine shows a Linux link as a plain folder, not as a reparse point;
        # Windows' own links are left out by the same rule.
        if not windows():
            self.assertNotIn("link", tree, "a link to a folder is left out")
        tree, _ = export()
        self.assertEqual(tree["link"], {"x": {}}, "links are followed by default")
        for depth, expected in (("0", {}), ("1", {}), ("2", {"inner": {}})):
            with self.subTest(depth=depth):
                tree, _ = export("--max-depth", depth)
                self.assertEqual(tree.get("a", {}), expected)
                if depth == "0":
                    self.assertEqual(tree, {})

    def test_one_file_system_stays_on_the_folder_device(self):
        if windows():
            self.skipTest("Wine shows every Linux file system as the one volume Z:")
        other = "/dev/shm" if os.path.isdir("/dev/shm") else "/proc"
        if os.stat(other).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no second file system to link to here")
        root = self.folder("r")
        self.folder("r", "local", "x")
        os.symlink(other, self.path("r", "other"))
        out = self.path("o.json")
        code, _, stderr = run("--one-file-system", "--quiet", root, out)
        self.assertIn(code, (0, 3), stderr)
        tree = load_document(self.read(out))[root + "/"]
        self.assertEqual(tree, {"local": {"x": {}}, "other": {}})

    def test_windows_folders_are_opened_as_themselves(self):
        if not windows():
            self.skipTest("a Windows matter: names ending in a dot or a space, \\\\?\\ roots")
        root = self.folder("r")
        self.folder("r", "trail.", "under-dot")
        self.folder("r", "trail", "under-plain")
        self.folder("r", "space ", "under-space")
        # A chain whose paths pass 260 code units.
        long = ["n%02d" % i + "x" * 36 for i in range(9)]
        self.folder("r", *long)
        expected = {"trail.": {"under-dot": {}}, "trail": {"under-plain": {}},
                    "space ": {"under-space": {}}}
        chain = expected
        for name in long:
            chain[name] = {}
            chain = chain[name]
        rows = [
            ("plain root", arg_path(root)),
            ("root typed with \\\\?\\", "\\\\?\\" + arg_path(root) + "\\"),
            ("quoted root, as Copy as path writes it", '"' + arg_path(root) + '"'),
        ]
        for what, folder in rows:
            with self.subTest(what):
                out = self.path("o.json")
                code, _, stderr = run(folder, arg_path(out))
                self.assertEqual(code, 0, stderr)
                doc = load_document(self.read(out))
                self.assertEqual(list(doc.values()), [expected])

    def test_folders_pasted_with_their_backslash_in_quotes(self):
        if not windows():
            self.skipTest("a Windows matter: the C runtime reads \\\" as a quotation mark")
        root = self.folder("Alpha Folder")
        self.folder("Alpha Folder", "Docs")
        out_dir = self.folder("out dir")
        out = os.path.join(out_dir, "tree.json")
        program = arg_path(COMPANION.program)
        folder = arg_path(root) + "\\"
        # Each a command line as typed into cmd, run from a batch file so
        # that cmd hands it over as it stands: "Copy as path" of a folder
        # or drive with its backslash, and a mark that no reading can take
        # for a path's end.
        rows = [
            ("FOLDER, then OUTPUT", '"%s" "%s\\" "%s"' % (program, arg_path(root), arg_path(out)),
             0, out, folder, '"Docs" : {}'),
            ("FOLDER at the end of the line", '"%s" -s "%s\\"' % (program, arg_path(root)),
             0, None, folder, '"Docs" : {}'),
            ("a drive's root", '"%s" -d 1 "Z:\\" "%s"' % (program, arg_path(out)),
             0, out, "Z:\\", None),
            ("a mark inside a name", '"%s" "%s\\"x "%s"' % (program, arg_path(root), arg_path(out)),
             1, None, None, None),
        ]
        for what, line, status, written, key, members in rows:
            with self.subTest(what):
                if os.path.exists(out):
                    os.remove(out)
                batch = self.path("run.bat")
                with open(batch, "wb") as f:
                    f.write(b"@" + line.encode() + b"\r\n")
                p = subprocess.run([COMPANION.runner, "cmd", "/c", arg_path(batch)],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                stderr = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, status, stderr)
                if status != 0:
                    self.assertFalse(os.path.exists(out), "nothing is written")
                    self.assertIn("cannot export", stderr)
                    continue
                text = self.read(written) if written else p.stdout
                doc = load_document(text.decode("ascii"))
                self.assertEqual(list(doc), [key])
                if members:
                    self.assertEqual(text, document(key, members))
                else:
                    self.assertIn("tmp", doc[key], "the drive's root was listed")

    def test_the_current_drive_root_is_walked_by_either_separator(self):
        if not windows():
            self.skipTest("a Windows matter: \\ and / name the current drive's root")
        # One level only: the root of the drive the program runs on (under
        # Wine the Linux root) is listed, its folders written {} unopened.
        docs = {}
        for folder in ("\\", "/"):
            with self.subTest(folder):
                code, stdout, stderr = run("-d", "1", folder, "-")
                self.assertEqual(code, 0, stderr)
                docs[folder] = load_document(stdout)
        self.assertEqual(list(docs["\\"]), ["\\"])
        self.assertEqual(list(docs["/"]), ["/\\"])
        members = docs["\\"]["\\"]
        self.assertTrue(members, "the drive's root was listed as empty")
        self.assertEqual(docs["/"]["/\\"], members)

    def test_deep_trees_and_low_open_file_limits(self):
        if windows():
            self.skipTest("open-file limits and openat chains are the POSIX build's")
        # (what, chains, levels, name length, open-file limit, jobs)
        rows = [
            ("a 12 KB path", 1, 400, 30, None, None),
            ("3,000 levels", 1, 3000, 1, None, None),
            ("limit 128, 8 jobs, 16 chains", 16, 150, 1, 128, "8"),
            ("limit 64, one walk", 1, 200, 1, 64, "1"),
            ("limit 32, 15 jobs", 4, 120, 8, 32, "15"),
        ]
        for i, (what, chains, levels, length, limit, jobs) in enumerate(rows):
            with self.subTest(what):
                root = self.folder("t%d" % i)
                # Removed before the test's own clean-up, which recurses.
                self.addCleanup(remove_tree, root)
                for c in range(chains):
                    top = os.path.join(root, "c%02d" % c)
                    os.mkdir(top)
                    make_deep_chain(top, "d" * length, levels - 1)
                single = self.path("single.json")
                code, _, stderr = run("--jobs", "1", root, single)
                self.assertEqual(code, 0, stderr)
                tree = load_document(self.read(single))[root + "/"]
                self.assertEqual(sorted(tree), ["c%02d" % c for c in range(chains)])
                for c in range(chains):
                    self.assertEqual(chain_depth(tree["c%02d" % c], "d" * length), levels)
                out = self.path("limited.json")
                options = ["--jobs", jobs] if jobs else []
                code, _, stderr = run(*options, root, out, open_files=limit)
                self.assertEqual(code, 0, stderr)
                self.assertEqual(self.read(out), self.read(single), "the bytes of the single walk")

    def test_output_that_cannot_be_created(self):
        root = self.folder("r")
        blocker = self.folder("a-folder")
        rows = [
            ("missing folder", self.path("missing", "o.json")),
            ("a folder at the output path", blocker),
        ]
        for what, out in rows:
            with self.subTest(what):
                code, stdout, stderr = run(arg_path(root), arg_path(out))
                self.assertEqual(code, 1)
                self.assertIn("Error write file!", stderr)
                self.assertIn("cannot create", stderr)
                self.assertEqual(stdout, "")
        self.assertFalse(os.path.exists(self.path("missing")))
        self.assertTrue(os.path.isdir(blocker))

    @unittest.skipIf(sys.platform != "linux", "needs /dev/full")
    def test_full_disk_is_a_failure(self):
        if windows():
            self.skipTest("/dev/full is not reachable as a Windows file")
        root = self.folder("r")
        code, _, stderr = run(arg_path(root), "/dev/full")
        self.assertEqual(code, 1)
        self.assertIn("Error write file!", stderr)
        self.assertIn("No space left on device", stderr)

    def test_links_are_followed_and_cycles_cut(self):
        # Made on the Linux side, so the Windows build sees them through Wine.
        root = self.folder("r")
        self.folder("r", "a", "b")
        self.folder("target", "inside")
        os.symlink("..", self.path("r", "a", "b", "up"))
        os.symlink(self.path("target"), self.path("r", "link"))
        os.symlink(self.path("nowhere"), self.path("r", "dangling"))
        out = self.path("o.json")
        code, _, stderr = run(arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        text = self.read(out).decode("ascii")
        self.assertIn('"a" : {"b" : {"up" : {}}}', text)
        self.assertIn('"link" : {"inside" : {}}', text)
        self.assertNotIn("dangling", text)

    def test_jobs_write_the_same_document(self):
        root = self.folder("r")
        for i in range(12):
            for k in range(i % 4):
                self.folder("r", "d%02d" % i, "s%d" % k, "x")
        self.folder("r", "Caf\u00e9")
        os.symlink("..", self.path("r", "d03", "up"))
        os.symlink(root, self.path("r", "root-again"))
        serial = self.path("serial.json")
        code, _, stderr = run("--jobs", "1", arg_path(root), arg_path(serial))
        self.assertEqual(code, 0, stderr)
        for jobs in ("2", "5", "64", None):
            with self.subTest(jobs=jobs):
                out = self.path("jobs%s.json" % jobs)
                options = ["--jobs", jobs] if jobs else []
                code, stdout, stderr = run(*options, arg_path(root), arg_path(out))
                self.assertEqual((code, stdout, stderr), (0, "", ""))
                self.assertEqual(self.read(out), self.read(serial))
        self.assertIn(b'"root-again" : {}', self.read(serial))

    def test_output_left_out_goes_to_standard_output(self):
        root = self.folder("r")
        self.folder("r", "a")
        expected = document(arg_path(root) + sep(), '"a" : {}')
        rows = [
            ("FOLDER alone", [arg_path(root)]),
            ("options after FOLDER", [arg_path(root), "--sort"]),
            ("after --", ["--", arg_path(root)]),
            ("- as before", [arg_path(root), "-"]),
        ]
        for what, args in rows:
            with self.subTest(what):
                p = subprocess.run(COMPANION.argv(*args), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120, cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(p.stdout, expected)
        self.assertEqual(sorted(os.listdir(self.dir)), ["r"], "no file made")

    def test_short_options_bundle_as_getopt_takes_them(self):
        root = self.folder("r")
        for name in ("b", "a"):
            self.folder("r", name, "inner", "deeper")
        os.symlink(self.path("r", "b"), self.path("r", "link"))

        def export(*options):
            out = self.path("o.json")
            code, _, stderr = run(*options, arg_path(root), arg_path(out))
            self.assertEqual(code, 0, stderr)
            return self.read(out)

        rows = [
            ("-s -P -x -q -j 2 -d 2", ["-s", "-P", "-x", "-q", "-j", "2", "-d", "2"]),
            ("-sPxq -j2 -d2", ["-sPxq", "-j2", "-d2"]),
            ("-sPxqd 2 -j 2", ["-sPxqd", "2", "-j", "2"]),
        ]
        long_form = export("--sort", "--no-follow", "--one-file-system", "--quiet", "--jobs", "2",
                           "--max-depth", "2")
        self.assertIn(b'"a" : {"inner" : {}}', long_form)
        for what, options in rows:
            with self.subTest(what):
                self.assertEqual(export(*options), long_form)
        code, stdout, _ = run("-h")
        self.assertEqual(code, 0)
        help_text = stdout
        code, stdout, _ = run("-V")
        self.assertEqual(code, 0)
        self.assertRegex(stdout.strip(), r"^velmora-export \d+\.\d+\.\d+$")
        # --help shows each short form beside its long one.
        for short, option in (("-j", "--jobs N"), ("-d", "--max-depth N"), ("-s", "--sort"),
                              ("-P", "--no-follow"), ("-x", "--one-file-system"),
                              ("-q", "--quiet"), ("-h", "--help"), ("-V", "--version")):
            self.assertRegex(help_text, r"\n  %s, %s  " % (short, option))
        code, _, stderr = run("-xz", arg_path(root))
        self.assertEqual(code, 2)
        # A Windows console program writes CR LF.
        self.assertIn("velmora-export: unknown option %s in %s\n" % (quoted("-z"), quoted("-xz")),
                      stderr.replace("\r\n", "\n"))

    def test_hostile_names_are_quoted_on_one_line(self):
        # A FOLDER that is not there, named to set the terminal's title.
        name = "a\x1b]0;pwned\x07x"
        missing = arg_path(self.path(name))
        p = subprocess.run(COMPANION.argv(missing, arg_path(self.path("o.json"))),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 1, p.stderr)
        if windows():
            told = '"' + missing[:-len(name)] + 'a"<U+001B>"]0;pwned"<U+0007>"x"'
        else:
            told = "'" + missing[:-len(name)] + "a'$'\\033'']0;pwned'$'\\a''x'"
        self.assertRegex(p.stderr.decode(), r"^velmora-export: cannot export %s: [^\n\x1b\x07]+\n$"
                         % re.escape(told))
        # Real folders that another user may not list, each told on one
        # line that bash reads back into the very bytes of its path.
        root = self.root_another_user_walks()
        names = [b"a\x1b]0;pwned\x07x", b"bad\nname", b"tab\there", b"del\x7f",
                 "c1\u009b2J".encode(), "rlo\u202etxt.exe".encode(), b"latin\xe9\xff",
                 b"it's", b"plain", "caf\u00e9".encode(), b"back\\slash $HOME"]
        for n in names:
            os.mkdir(os.path.join(root.encode(), n), 0)
        p = subprocess.run([COMPANION.program, root, "/dev/null"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, preexec_fn=drop_to_nobody)
        self.assertEqual(p.returncode, 3, p.stderr)
        for bad in (b"\x1b", b"\x07", b"\t", b"\x7f", b"\xc2\x9b", b"\xe2\x80\xae", b"\xe9"):
            self.assertNotIn(bad, p.stderr)
        lines = p.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"", "ends with a line end")
        self.assertEqual(lines[-2], b"velmora-export: written, but %d folders could not be listed"
                         % len(names))
        told = []
        for line in lines[:-2]:
            m = re.match(rb"^velmora-export: cannot list (.*): Permission denied$", line)
            self.assertIsNotNone(m, line)
            back = subprocess.run(["bash", "-c", b"printf %s " + m.group(1)],
                                  capture_output=True, timeout=60)
            self.assertEqual(back.returncode, 0, back.stderr)
            told.append(back.stdout)
        self.assertEqual(sorted(told), sorted(os.path.join(root.encode(), n) for n in names))
        # As a user reads them: the terminal's title line, quoted.
        self.assertIn(b"cannot list '" + root.encode() + b"/a'$'\\033'']0;pwned'$'\\a''x': "
                      b"Permission denied\n", p.stderr)

    def test_all_unlisted_names_every_folder(self):
        root = self.root_another_user_walks()
        for i in range(25):
            os.mkdir(self.path("r", "locked%02d" % i), 0)
        expected = ["velmora-export: cannot list '%s/locked%02d': Permission denied" % (root, i)
                    for i in range(25)]
        rows = [
            ("the first 20, then a count", [], 20, ["velmora-export: 5 more folders could not be "
                                                    "listed"]),
            ("--all-unlisted", ["--all-unlisted"], 25, []),
            ("--all-unlisted, the document on standard output", ["--all-unlisted", "-j", "3"], 25,
             []),
        ]
        for what, options, named, more in rows:
            with self.subTest(what):
                p = subprocess.run([COMPANION.program] + options + [root], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120, preexec_fn=drop_to_nobody)
                self.assertEqual(p.returncode, 3, p.stderr)
                lines = p.stderr.decode().splitlines()
                told = sorted(l for l in lines if l.startswith("velmora-export: cannot list "))
                self.assertEqual(len(told), named, lines)
                self.assertTrue(set(told) <= set(expected), told)
                self.assertEqual(lines[len(told):], more + [
                    "velmora-export: written, but 25 folders could not be listed"])
                self.assertEqual(len(load_document(p.stdout.decode("ascii"))[root + "/"]), 25)

    def test_no_progress_line_where_the_document_is_shown(self):
        if windows():
            self.skipTest("no terminal of Wine's console to read here")
        if SHIM is None:
            self.skipTest("no delay shim given (--shim): the walk would end before any progress")
        root = self.folder("r")
        for i in range(100):
            self.folder("r", "f%03d" % i)
        env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_BENCH_DELAY_US="4000",
                   # The shim comes before a sanitizer's runtime when there is one.
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        out = self.path("o.json")
        listed = b" folders listed"
        # (what, arguments, one terminal for both, progress expected)
        rows = [
            ("OUTPUT - on the terminal that shows progress", [root, "-"], True, False),
            ("OUTPUT left out, the same terminal", [root], True, False),
            ("a file OUTPUT: progress on the terminal", [root, out], True, True),
            ("OUTPUT - on another terminal", [root, "-"], False, True),
            # The terminal that shows progress named as OUTPUT (was: the
            # progress line drawn into the document).
            ("OUTPUT /dev/stdout, the same terminal", [root, "/dev/stdout"], True, False),
            ("OUTPUT /dev/stderr", [root, "/dev/stderr"], False, False),
            ("OUTPUT names that terminal", [root, "{terminal}"], False, False),
            ("OUTPUT /dev/stdout on another terminal", [root, "/dev/stdout"], False, True),
        ]
        for what, args, same, progress in rows:
            with self.subTest(what):
                code, shown_out, shown_err = run_on_terminals(
                    [COMPANION.program, "--jobs", "1"] + args, same, env=env)
                self.assertEqual(code, 0, shown_err)
                self.assertEqual(listed in shown_err, progress, shown_err[-300:])
                if args[-1] != out:
                    # The terminal turns each line end into CR LF.
                    shown = shown_out if args[-1] in ("-", "/dev/stdout", root) else shown_err
                    text = shown.replace(b"\r\n", b"\n").replace(b"\r\n", b"\n")
                    self.assertNotIn(listed, text)
                    self.assertEqual(len(load_document(text.decode("ascii"))[root + "/"]), 100)

    def test_invalid_utf8_names_survive(self):
        if windows():
            self.skipTest("the Windows build sees Wine's replacement of such names")
        root = self.folder("r")
        os.mkdir(os.path.join(root.encode(), b"latin\xe9"))
        out = self.path("o.json")
        code, _, stderr = run(arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out), document(root + "/", '"latin\\uDCE9" : {}'))

    def test_exclusions_leave_folders_out(self):
        root = self.folder("r")
        for parts in (("src", "node_modules", "x"), ("src", "gen"), ("src", "lib", "gen"),
                      (".git", "objects"), ("node_modules",), ("Build", "y"), ("keep", "gen")):
            self.folder("r", *parts)
        patterns = self.path("patterns")
        with open(patterns, "wb") as f:
            f.write(b"# generated code\r\nsrc/*/gen\r\n\r\n/keep/gen\n")
        key = arg_path(root) + sep()
        kept = {"src": {"gen": {}, "lib": {}}, "keep": {}}
        # Windows compares names without regard to case; Linux by bytes.
        kept.update({} if windows() else {"Build": {"y": {}}})
        documents = set()
        for jobs in ("1", "4"):
            for sort in ([], ["--sort"]):
                with self.subTest(jobs=jobs, sort=sort):
                    out = self.path("o.json")
                    code, _, stderr = run("-j", jobs, *sort, "-e", "node_modules", "--exclude=.git",
                                          "-ebuild", "--exclude-from", arg_path(patterns),
                                          arg_path(root), arg_path(out))
                    self.assertEqual(code, 0, stderr)
                    self.assertEqual(stderr, "")
                    text = self.read(out)
                    self.assertEqual(load_document(text.decode("ascii")), {key: kept})
                    if sort:
                        documents.add(text)
        self.assertEqual(len(documents), 1, "the same bytes for any --jobs")

        # The patterns from standard input.
        p = subprocess.run(COMPANION.argv("-s", "--exclude-from", "-", arg_path(root)),
                           input=b"node_modules\n.git\nsrc\nBuild\nbuild\n", capture_output=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, document(key, '"keep" : {"gen" : {}}'))

    def test_a_pattern_that_is_none_is_a_usage_error(self):
        root = self.folder("r")
        out = self.path("o.json")
        bad_file = self.path("bad")
        with open(bad_file, "wb") as f:
            f.write(b"ok\n[z-a]\n")
        rows = [
            (["-e", "[a"], "bad pattern %s: a [ opens a set that no ] ends" % quoted("[a")),
            (["--exclude", "a/../b"],
             "bad pattern %s: no folder below FOLDER is named . or .." % quoted("a/../b")),
            (["--exclude-from", arg_path(bad_file)],
             "bad pattern %s: a range in [...] runs backwards (%s, line 2)"
             % (quoted("[z-a]"), quoted(arg_path(bad_file)))),
            (["--exclude-from", arg_path(self.path("missing"))],
             "cannot read the exclusion file %s: " % quoted(arg_path(self.path("missing")))),
            (["-e"], "-e needs a pattern"),
        ]
        for options, said in rows:
            with self.subTest(options=options):
                args = options[:-1] + [arg_path(root), arg_path(out), options[-1]] \
                    if options == ["-e"] else options + [arg_path(root), arg_path(out)]
                code, stdout, stderr = run(*args)
                self.assertEqual(code, 2, stderr)
                self.assertEqual(stdout, "")
                self.assertTrue(stderr.startswith("velmora-export: " + said), stderr)
                self.assertFalse(os.path.exists(out), "nothing is written")

    def test_exclusion_files_are_read_within_bounds(self):
        """A file with no end (a device), or one far larger than any list of
        patterns, is read no further than the bound: refused with why, under
        a limit of memory that reading it whole would pass."""
        if windows():
            self.skipTest("no /dev/zero, and no address-space limit, under Wine")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime needs more address space than the limit")
        root = self.folder("r")
        big = self.path("big")
        with open(big, "wb") as f:
            f.write(b"x\n" * (600 * 1024))
        for source in ("/dev/zero", "/dev/urandom", big):
            with self.subTest(source):
                p = subprocess.run(COMPANION.argv("-q", "--exclude-from", source, root),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                   preexec_fn=lambda: resource.setrlimit(
                                       resource.RLIMIT_AS, (1000 * 1000 * 1024,) * 2))
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr.decode(), "velmora-export: the exclusion file '%s' is "
                                 "larger than 1 MiB: no list of patterns needs so much\nusage: "
                                 "velmora-export [OPTIONS] [--] FOLDER [OUTPUT]\n" % source)

    def test_out_of_memory_reading_the_options_is_a_usage_error(self):
        """Patterns that take more memory than the process may have: at every
        limit the program runs, or ends as a usage error that says so, never
        by the signal of an uncaught exception."""
        if windows():
            self.skipTest("no address-space limit under Wine")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime needs more address space than the limits")
        root = self.folder("r")
        sets = "[ab]" * 32000
        statuses = set()
        for mib in (4, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64):
            p = subprocess.run(COMPANION.argv("-j1", "-q", *(["-e", sets] * 8), root),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                               preexec_fn=lambda: resource.setrlimit(
                                   resource.RLIMIT_AS, (mib * 1024 * 1024,) * 2))
            if p.returncode == 127 and b"error while loading shared libraries" in p.stderr:
                continue  # below what the program needs to start at all
            with self.subTest(mib=mib):
                self.assertIn(p.returncode, (0, 2), p.stderr)
                if p.returncode == 2:
                    self.assertEqual(p.stderr.split(b"\n")[0], b"velmora-export: out of memory")
                statuses.add(p.returncode)
        self.assertEqual(statuses, {0, 2}, "the limits reach both ends")

    def test_gitignore_leaves_out_what_git_ignores(self):
        root = self.folder("r")
        for parts in (("build", "x"), ("src", "build"), ("src", "gen"), ("src", "keep"),
                      ("docs", "gen")):
            self.folder("r", *parts)
        with open(self.path("r", ".gitignore"), "wb") as f:
            f.write(b"# what the build makes\nbuild/\n**/gen\n")
        with open(self.path("r", "src", ".gitignore"), "wb") as f:
            f.write(b"!gen\n")
        key = arg_path(root) + sep()
        # Also at the least of open files a walk takes: a .gitignore is read
        # with a descriptor more, which the levels above give up for it.
        limits = (None,) if windows() else (None, 6)
        for jobs, limit in [(j, n) for j in ("1", "3") for n in limits]:
            with self.subTest(jobs=jobs, open_files=limit):
                if limit is not None and SANITIZED:
                    self.skipTest("the sanitizers' runtime needs descriptors of its own (UBSan's "
                                  "check of an object's type opens a pipe), which so low a "
                                  "limit leaves none for")
                out = self.path("o.json")
                code, _, err = run("--gitignore", "-j", jobs, "--sort", arg_path(root),
                                   arg_path(out), open_files=limit)
                self.assertEqual(code, 0, err)
                self.assertEqual(load_document(self.read(out).decode("ascii")),
                                 {key: {"docs": {}, "src": {"gen": {}, "keep": {}}}})
        code, out, err = run("--sort", arg_path(root))
        self.assertEqual(len(load_document(out)[key]), 3, "without the option, nothing is left out")

    def test_an_unreadable_gitignore_leaves_its_folder_empty_and_says_so(self):
        root = self.root_another_user_walks()
        self.folder("r", "x", "in")
        self.folder("r", "y", "in")
        for folder in ("x", "y"):
            with open(self.path("r", folder, ".gitignore"), "wb") as f:
                f.write(b"other\n")
        os.chmod(self.path("r", "x", ".gitignore"), 0)
        p = subprocess.run([COMPANION.program, "--gitignore", "--sort", root],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           preexec_fn=drop_to_nobody)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertEqual(load_document(p.stdout.decode("ascii")),
                         {root + "/": {"x": {}, "y": {"in": {}}}})
        self.assertIn(("cannot list '%s/x/.gitignore': Permission denied" % root).encode(),
                      p.stderr)

    def test_an_excluded_folder_is_never_opened(self):
        root = self.root_another_user_walks()
        os.mkdir(self.path("r", "locked"), 0)
        os.makedirs(self.path("r", "open", "locked"))
        os.chmod(self.path("r", "open", "locked"), 0)
        rows = [
            ("not excluded", [], 3, {"locked": {}, "open": {"locked": {}}}),
            ("by name", ["-e", "locked"], 0, {"open": {}}),
            ("by its path", ["-e", "/locked", "-e", "open/locked"], 0, {"open": {}}),
        ]
        for what, options, status, tree in rows:
            with self.subTest(what):
                p = subprocess.run([COMPANION.program] + options + [root], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120, preexec_fn=drop_to_nobody)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(b"cannot list" in p.stderr, status == 3, p.stderr)
                self.assertEqual(load_document(p.stdout.decode("ascii")), {root + "/": tree})


def main():
    global COMPANION
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--shim", help="the delay shim, loaded with LD_PRELOAD")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is built with a sanitizer")
    args, rest = parser.parse_known_args()
    global SANITIZED
    SANITIZED = args.sanitized
    COMPANION = Program(os.path.abspath(args.program), args.runner)
    global SHIM
    SHIM = args.shim
    # The parser recurses once per level of the deepest documents read here.
    sys.setrecursionlimit(20000)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
