#!/usr/bin/env python3
"""The harness's own checks: which folders an export must hold on a tree with
links, and that a document missing or adding any of them, or off in its
form, is refused. Without these, a broken exporter could pass the benchmark."""

import json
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


if __name__ == "__main__":
    unittest.main()
