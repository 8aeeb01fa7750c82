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

PROGRAM = None
RUNNER = None


def windows():
    return RUNNER is not None


def arg_path(path):
    """A path as the program under test spells it."""
    if windows():
        return "Z:" + path.replace("/", "\\")
    return path


def sep():
    return "\\" if windows() else "/"


def run(*args, timeout=120):
    cmd = ([RUNNER] if RUNNER else []) + [PROGRAM] + list(args)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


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
        code, stdout, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(stdout.strip(), r"^velmora-export \d+\.\d+\.\d+$")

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
        code, _, stderr = run(arg_path(root), arg_path(serial))
        self.assertEqual(code, 0, stderr)
        for jobs in ("2", "5", "64"):
            with self.subTest(jobs=jobs):
                out = self.path("jobs%s.json" % jobs)
                code, stdout, stderr = run("--jobs", jobs, arg_path(root), arg_path(out))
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
    global PROGRAM, RUNNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner")
    args, rest = parser.parse_known_args()
    PROGRAM, RUNNER = args.program, args.runner
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
