#!/usr/bin/env python3
"""The companion's walk with links not followed (-P) on each kind of file
system. Where the file system keeps a folder's link count at two plus its
subfolders (tmpfs, ext4, XFS), a folder whose count is two is written {}
without being opened; where it does not (btrfs counts every folder 1),
every folder is opened. The document is the same either way. Each file
system is mounted in a private mount namespace (unshare -m), tmpfs as it
is and the others on a small image through a loop device, and the delay
shim (--shim, with no delay) counts the program's openings; a file system
whose tools are missing, or that may not be mounted here, is skipped with
the reason.

A folder that its count tells empty is complete without being read: one
that the user may not read is written {} and not told as unlisted (exit
status 0 for it), while one with subfolders that cannot be read is told.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import load_document  # noqa: E402

PROGRAM = None
SHIM = None
NOBODY = 65534
FANOUT = 10  # 1 + 10 + 100 folders: 11 with subfolders, 100 without


def make_tree(root):
    for i in range(FANOUT):
        for j in range(FANOUT):
            os.makedirs(os.path.join(root, "a%d" % i, "b%d" % j))
            open(os.path.join(root, "a%d" % i, "b%d" % j, "file"), "wb").close()


def expected_tree():
    return {"a%d" % i: {"b%d" % j: {} for j in range(FANOUT)} for i in range(FANOUT)}


# How each file system is made: its image's size in MiB (none for tmpfs)
# and the command that formats the image.
KINDS = {
    "tmpfs": (None, None),
    "ext4": (64, ["mkfs.ext4", "-q", "-F"]),
    "xfs": (320, ["mkfs.xfs", "-q", "-f"]),
    "btrfs": (128, ["mkfs.btrfs", "-q", "-f"]),
}
# Script run in the private namespace: mounts, copies the tree in, exports
# it with the openings counted; 77 when the mount is refused.
SCRIPT = r'''
m=$1 kind=$2 image=$3 tree=$4 program=$5 out=$6 report=$7 shim=$8
if [ "$kind" = tmpfs ]; then mount -t tmpfs tmpfs "$m" || exit 77
else mount -o loop "$image" "$m" || exit 77; fi
cp -a "$tree" "$m/t" || exit 1
LD_PRELOAD=$shim VELMORA_BENCH_DELAY_US=0 VELMORA_BENCH_DELAY_REPORT=$report \
  "$program" -P --jobs 4 "$m/t" "$out"
'''


class FileSystems(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-fs-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def export_on(self, kind):
        """The document and the openings of an export of the tree on a
        file system of this kind, or a skip with the reason."""
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0:
            self.skipTest("mounting a file system needs root and unshare")
        if SHIM is None:
            self.skipTest("no delay shim given (--shim) to count the openings")
        size, mkfs = KINDS[kind]
        image = os.path.join(self.dir, kind + ".img")
        if mkfs is not None:
            if shutil.which(mkfs[0]) is None:
                self.skipTest("%s is not installed (Debian: %s)" % (
                    mkfs[0], {"ext4": "e2fsprogs", "xfs": "xfsprogs", "btrfs": "btrfs-progs"}[kind]))
            with open(image, "wb") as f:
                f.truncate(size * 1024 * 1024)
            made = subprocess.run(mkfs + [image], capture_output=True)
            if made.returncode != 0:
                self.skipTest("%s failed: %s" % (mkfs[0], made.stderr.decode(errors="replace")))
        tree = os.path.join(self.dir, "tree")
        if not os.path.isdir(tree):
            make_tree(tree)
        mount = os.path.join(self.dir, "m")
        os.makedirs(mount, exist_ok=True)
        out = os.path.join(self.dir, kind + ".json")
        report = os.path.join(self.dir, kind + ".report")
        p = subprocess.run([unshare, "-m", "sh", "-c", SCRIPT, "sh", mount, kind, image, tree,
                            PROGRAM, out, report, SHIM], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        stderr = p.stderr.decode(errors="replace")
        if p.returncode == 77 or "unshare:" in stderr:
            self.skipTest("no %s can be mounted here: %s" % (kind, stderr.strip()))
        self.assertEqual(p.returncode, 0, stderr)
        with open(out, "rb") as f:
            document = load_document(f.read().decode("ascii"))
        with open(report) as f:
            counts = f.read().split()
        return document[mount + "/t/"], int(counts[1])

    def test_counts_that_tell_leave_folders_without_subfolders_unopened(self):
        for kind, counts in (("tmpfs", True), ("ext4", True), ("xfs", True), ("btrfs", False)):
            with self.subTest(kind):
                tree, opens = self.export_on(kind)
                self.assertEqual(tree, expected_tree())
                # The root, the folders with subfolders, and a few files of
                # the program's own (the output, its folder, /proc).
                with_subfolders = 1 + FANOUT
                if counts:
                    self.assertLess(opens, with_subfolders + 12, "only those with subfolders")
                else:
                    self.assertGreaterEqual(opens, with_subfolders + FANOUT * FANOUT,
                                            "every folder opened")

    def test_unreadable_folder_without_subfolders_is_complete_unread(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user, who cannot read")
        root = os.path.join(self.dir, "r")
        for parts in (("open", "x"), ("locked",), ("locked-full", "inside")):
            os.makedirs(os.path.join(root, *parts))
        fs_type = subprocess.run(["stat", "-f", "-c", "%T", root], capture_output=True,
                                 text=True).stdout.strip()
        if fs_type not in ("ext2/ext3", "xfs", "tmpfs"):
            self.skipTest("the temporary folder's file system (%s) keeps no counts that "
                          "tell" % fs_type)
        os.chmod(self.dir, 0o755)
        for d in (root, os.path.join(root, "open"), os.path.join(root, "open", "x")):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(root, "locked"), 0)
        os.chmod(os.path.join(root, "locked-full"), 0)
        outdir = os.path.join(self.dir, "out")
        os.mkdir(outdir)
        os.chmod(outdir, 0o777)
        for options, told in ((["-P"], ["locked-full"]), ([], ["locked", "locked-full"])):
            with self.subTest(options=options):
                out = os.path.join(outdir, "o.json")
                p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                    "--clear-groups", PROGRAM] + options + [root, out],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                stderr = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 3, stderr)
                with open(out, "rb") as f:
                    document = load_document(f.read().decode("ascii"))
                self.assertEqual(document[root + "/"],
                                 {"open": {"x": {}}, "locked": {}, "locked-full": {}})
                for name in ("locked", "locked-full"):
                    said = "cannot list '%s'" % os.path.join(root, name)
                    self.assertEqual(said in stderr, name in told, stderr)


def main():
    global PROGRAM, SHIM
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--shim", help="the delay shim, which counts the openings")
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    SHIM = os.path.abspath(args.shim) if args.shim else None
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
