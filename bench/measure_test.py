#!/usr/bin/env python3
"""The harness's own checks: which folders an export must hold on a tree with
links, and that a document missing or adding any of them, or off in its
form, is refused. Without these, a broken exporter could pass the benchmark.
Also what the memory runs and the streaming probe read: the peak in GNU
time's report, and when the bytes of a pipe came."""

import json
import os
import sys
import tempfile
import unittest

import make_tree
import measure


def document(key, tree, newline="\r\n"):
    body = json.dumps({key: tree}, ensure_ascii=True)[1:-1]
    return ("{" + newline + body + newline + "}" + newline).encode("ascii")


class FolderNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = make_tree.ensure(cls.tmp.name, 3, 12, "linked")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_links_followed(self):
        names = measure.folder_names(self.root, follow=True)
        plain = measure.folder_names(self.root, follow=False)
        # The block: d0, d1, d2, each with three subfolders; the seventh
        # folder made, under d1, is d0 with an e-acute.
        self.assertEqual(len(plain), 12)
        self.assertFalse({n for n in plain if n.split("/")[-1] in LINKS})
        self.assertTrue(plain < names)
        rows = [
            ("up", True), ("up/d0", False),            # the root: listed, not entered
            ("d0/back", True), ("d0/back/d0", False),  # the root again, from below
            ("d0/self", True), ("d0/self/d0", False),  # the folder itself
            ("abs", True), ("abs/d0", True),           # an absolute link to d2
            ("chain", True), ("chain/d2", True),       # a link to that link
            ("d0/sib", True), ("d0/sib/d0\u00e9", True),  # the sibling d1
            ("nowhere", False), ("file", False),       # lead to no folder
        ]
        for name, listed in rows:
            with self.subTest(name=name):
                self.assertEqual(name in names, listed)


LINKS = ("up", "back", "self", "abs", "chain", "sib", "nowhere", "file")


class CheckExportTest(unittest.TestCase):
    KEY = "/t/"
    TREE = {"a": {"b\u00e9": {}}, "c": {}}
    EXPECTED = {"a", "a/b\u00e9", "c"}

    def check(self, data):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            measure.check_export(f.name, self.KEY, self.EXPECTED)

    def test_the_document_as_written_passes(self):
        self.check(document(self.KEY, self.TREE))

    def test_faults_are_refused(self):
        good = document(self.KEY, self.TREE)
        rows = [
            ("a folder missing", document(self.KEY, {"a": {}, "c": {}}), "1 folders missing"),
            ("a name too many", document(self.KEY, dict(self.TREE, d={})), "no folders"),
            ("another root key", document("/u/", self.TREE), "root key"),
            ("LF line ends", document(self.KEY, self.TREE, "\n"), "CR LF"),
            ("a raw byte above 127", good.replace(b"\\u00e9", "\u00e9".encode()), "above 127"),
            ("a duplicate key", good.replace(b'"c": {}', b'"c": {}, "c": {}'), "duplicate"),
            ("cut short", good[:-8], "JSON"),
        ]
        for why, data, said in rows:
            with self.subTest(why):
                self.assertNotEqual(data, good)
                with self.assertRaises(AssertionError) as caught:
                    self.check(data)
                self.assertIn(said, str(caught.exception))


class CheckOutputsTest(unittest.TestCase):
    def test_an_output_differing_from_the_single_walk_is_refused(self):
        with tempfile.TemporaryDirectory() as out:
            cs = measure.velmora_contenders("velmora-export", [4])
            good = document("/t/", {"a": {}, "c": {}})
            for c in cs:
                with open(c.out_path(out), "wb") as f:
                    f.write(good)
            measure.check_outputs(cs, out, "/t/", {"a", "c"})
            # The same folders in another order: not the single walk's bytes.
            with open(cs[-1].out_path(out), "wb") as f:
                f.write(document("/t/", {"c": {}, "a": {}}))
            with self.assertRaises(AssertionError) as caught:
                measure.check_outputs(cs, out, "/t/", {"a", "c"})
            self.assertIn("--jobs 4", str(caught.exception))

    def test_an_output_of_also_missing_a_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as out:
            also = measure.Contender("new", ["new", "{folder}", "{out}"], "also-0.json", also=True)
            cs = measure.velmora_contenders("velmora-export", []) + [also]
            for c, tree in zip(cs, ({"a": {}, "c": {}}, {"a": {}, "c": {}}, {"a": {}})):
                with open(c.out_path(out), "wb") as f:
                    f.write(document("/t/", tree))
            with self.assertRaises(AssertionError) as caught:
                measure.check_outputs(cs, out, "/t/", {"a", "c"})
            self.assertIn("also-0.json: 1 folders missing", str(caught.exception))


# GNU time -v's report as it writes it: a tab before each field.
TIME_REPORT = "".join(f"\t{line}\n" for line in [
    'Command being timed: "velmora-export --jobs 1 tree out.json"',
    "User time (seconds): 8.80",
    "Elapsed (wall clock) time (h:mm:ss or m:ss): 0:09.01",
    "Average total size (kbytes): 0",
    "Maximum resident set size (kbytes): 18356",
    "Average resident set size (kbytes): 0",
    "Exit status: 0",
])


class MaxRssTest(unittest.TestCase):
    def test_the_peak_is_read_in_bytes(self):
        rows = [
            ("a report", TIME_REPORT, 18356 * 1024),
            ("after a failed command's line", "Command exited with non-zero status 3\n"
             + TIME_REPORT, 18356 * 1024),
            ("a command line that quotes the field",
             TIME_REPORT.replace("tree out.json", "'Maximum resident set size (kbytes): 1'"),
             18356 * 1024),
        ]
        for why, report, peak in rows:
            with self.subTest(why):
                self.assertEqual(measure.max_rss_bytes(report), peak)

    def test_a_report_without_the_peak_is_refused(self):
        report = TIME_REPORT.replace("Maximum resident", "Least resident")
        with self.assertRaises(AssertionError):
            measure.max_rss_bytes(report)

    @unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "no /usr/bin/time (Debian: time)")
    def test_the_report_of_this_machines_time(self):
        # 64 MiB touched: the peak must hold them, in bytes, not KiB.
        with tempfile.NamedTemporaryFile("r") as report:
            measure.subprocess.run(["/usr/bin/time", "-v", "-o", report.name, sys.executable, "-c",
                                    "b = bytearray(64 << 20)"], check=True)
            peak = measure.max_rss_bytes(report.read())
        self.assertGreater(peak, 64 << 20)
        self.assertLess(peak, 256 << 20)


class ArrivalShareTest(unittest.TestCase):
    def test_shares_of_the_wall_time(self):
        even = [(t / 10, 10 * t) for t in range(1, 11)]
        rows = [
            # why, arrivals (s, bytes so far), wall s, share asked, share of the wall time
            ("all at the end, first byte", [(0.99, 100)], 1.0, 0, 0.99),
            ("all at the end, half", [(0.99, 100)], 1.0, 0.5, 0.99),
            ("evenly, first byte", even, 2.0, 0, 0.05),
            ("evenly, half", even, 2.0, 0.5, 0.25),
            ("half only with the read after", [(0.2, 49), (0.8, 51), (0.9, 100)], 1.0, 0.5, 0.8),
            ("half exactly", [(0.2, 50), (0.8, 51), (0.9, 100)], 1.0, 0.5, 0.2),
        ]
        for why, arrivals, wall, share, want in rows:
            with self.subTest(why):
                self.assertAlmostEqual(measure.arrival_share(arrivals, wall, share), want)

    def test_nothing_through_the_pipe_is_refused(self):
        with self.assertRaises(AssertionError):
            measure.arrival_share([], 1.0, 0.5)

    def test_the_probe_sees_bytes_as_they_come(self):
        # Half at once, the rest after a pause: a reader that waited for the
        # end would see all of it at the end.
        writer = ("import sys, time; out = sys.stdout.buffer; out.write(b'x' * 300000); "
                  "out.flush(); time.sleep(0.6); out.write(b'y' * 300000)")
        data, arrivals, wall = measure.stream_arrivals([sys.executable, "-c", writer])
        self.assertEqual(data, b"x" * 300000 + b"y" * 300000)
        self.assertEqual(arrivals[-1][1], len(data))
        self.assertLess(measure.arrival_share(arrivals, wall, 0.5), 0.5)
        self.assertGreater(measure.arrival_share(arrivals, wall, 1), 0.6)

    def test_a_failed_program_is_refused(self):
        with self.assertRaises(AssertionError) as caught:
            measure.stream_arrivals([sys.executable, "-c",
                                     "import sys; print('x'); sys.exit('no such folder')"])
        self.assertIn("status 1: no such folder", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
