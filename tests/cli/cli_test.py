#!/usr/bin/env python3
"""The companion as a user runs it: arguments, exit codes, messages, files.

Runs the native program directly, or the Windows one through --runner (the
Wine wrapper), with Linux paths handed over as Z:\\ paths.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import Program, load_document, make_deep_chain, remove_tree  # noqa: E402

COMPANION = None


def windows():
    return COMPANION.windows


def arg_path(path):
    """A path as the program under test spells it."""
    return COMPANION.path(path)


def sep():
    return "\\" if windows() else "/"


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

    def test_usage_errors_write_nothing(self):
        root = self.folder("r")
        out = self.path("out.json")
        rows = [
            ("no arguments", []),
            ("one argument", [arg_path(root)]),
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
                       "--quiet", "--help", "--version"):
            self.assertRegex(stdout, r"\n  %s  " % option)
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
            ("a file", arg_path(a_file), "Not a directory" if not windows() else "irectory name"),
            ("standard input", "-", "standard input is not a folder"),
        ]
        for what, folder, reason in rows:
            with self.subTest(what):
                with open(out, "wb") as f:
                    f.write(b"good old content\n")
                code, stdout, stderr = run(folder, arg_path(out))
                self.assertEqual((code, stdout), (1, ""), stderr)
                self.assertIn("velmora-export: cannot export '%s': " % folder, stderr)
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

    def test_invalid_utf8_names_survive(self):
        if windows():
            self.skipTest("the Windows build sees Wine's replacement of such names")
        root = self.folder("r")
        os.mkdir(os.path.join(root.encode(), b"latin\xe9"))
        out = self.path("o.json")
        code, _, stderr = run(arg_path(root), arg_path(out))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(self.read(out), document(root + "/", '"latin\\uDCE9" : {}'))


def main():
    global COMPANION
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner")
    args, rest = parser.parse_known_args()
    COMPANION = Program(args.program, args.runner)
    # The parser recurses once per level of the deepest documents read here.
    sys.setrecursionlimit(20000)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
