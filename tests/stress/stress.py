#!/usr/bin/env python3
"""Large trees through the real companion: the export completes, the file
parses as JSON and holds exactly the tree that was made, and the peak memory
of the process stays within 3 x the output size + 16 MiB.

Cases (--case, repeatable; default: the three quick ones):
  siblings   100,000 folders in one folder
  names      4,000 folders with names of 255 bytes, half of them accented
  chain      a chain of 3,000 folders, one inside the other (a 6,000-byte path)
  million    1,000,000 folders (100 x 100 x 100), made on tmpfs

Trees are made below --dir (default: /dev/shm when it is a writable tmpfs,
else the temporary folder) and removed afterwards. Peak memory is the
program's maximum resident set size, as GNU time (/usr/bin/time) reports it.
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import (GNU_TIME, MIB, load_document, make_deep_chain,  # noqa: E402
                       remove_tree, run_with_peak)


def default_dir():
    try:
        with open("/proc/mounts") as f:
            tmpfs = any(line.split()[1] == "/dev/shm" and line.split()[2] == "tmpfs" for line in f)
    except OSError:
        tmpfs = False
    if tmpfs and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return tempfile.gettempdir()


# Each maker builds its tree below root and returns a checker for the
# parsed tree (the value of the root key), which returns the folder count.

def make_siblings(root):
    n = 100_000
    names = ["s%06d" % i for i in range(n)]
    for name in names:
        os.mkdir(os.path.join(root, name))

    def check(tree):
        assert sorted(tree) == names, "every sibling, once"
        assert all(v == {} for v in tree.values()), "every sibling empty"
        return n
    return check


def make_names(root):
    names = []
    for i in range(2000):
        names.append("%04d" % i + "n" * 251)            # 255 bytes of ASCII
        names.append("%04d" % i + "\u00e9" * 125 + "x")  # 4 + 250 + 1 = 255 bytes
    for name in names:
        assert len(name.encode()) == 255
        os.mkdir(os.path.join(root, name))
        os.mkdir(os.path.join(root, name, name))

    def check(tree):
        assert sorted(tree) == sorted(names), "every name, unchanged"
        for name, sub in tree.items():
            assert sub == {name: {}}, "each holds its twin"
        return 2 * len(names)
    return check


def make_chain(root):
    levels = 3000
    make_deep_chain(root, "d", levels)

    def check(tree):
        depth = 0
        while tree:
            assert list(tree) == ["d"], "one folder per level"
            tree = tree["d"]
            depth += 1
        # All of them, though the path of the deeper ones is longer than
        # the system takes.
        assert depth == levels, "%d of %d levels" % (depth, levels)
        return depth
    return check


def make_million(root):
    fan = 100
    names = ["f%02d" % i for i in range(fan)]
    for a in names:
        pa = os.path.join(root, a)
        os.mkdir(pa)
        for b in names:
            pb = os.path.join(pa, b)
            os.mkdir(pb)
            for c in names:
                os.mkdir(os.path.join(pb, c))

    def check(tree):
        want = sorted(names)
        assert sorted(tree) == want
        for sub in tree.values():
            assert sorted(sub) == want
            for leaf in sub.values():
                assert sorted(leaf) == want
                assert all(v == {} for v in leaf.values())
        return fan + fan ** 2 + fan ** 3
    return check


CASES = {"siblings": make_siblings, "names": make_names, "chain": make_chain,
         "million": make_million}
QUICK = ["siblings", "names", "chain"]


def run_case(name, program, base):
    """Makes the tree, exports it, checks the file; (ok, report line)."""
    work = tempfile.mkdtemp(prefix="velmora-stress-", dir=base)
    try:
        root = os.path.join(work, "tree")
        os.mkdir(root)
        t0 = time.monotonic()
        check = CASES[name](root)
        made = time.monotonic() - t0
        out = os.path.join(work, "out.json")
        errors = os.path.join(work, "stderr")
        t0 = time.monotonic()
        with open(errors, "wb") as err:
            child, peak = run_with_peak([program, root, out], 1800, stdout=err, stderr=err)
        elapsed = time.monotonic() - t0
        problems = []
        if child.returncode != 0:
            with open(errors, "rb") as f:
                problems.append("exit %d: %s" % (child.returncode, f.read().decode(errors="replace")))
            size = 0
            folders = 0
        else:
            size = os.path.getsize(out)
            with open(out, "rb") as f:
                data = f.read()
            folders = 0
            try:
                if any(b > 0x7F for b in data):
                    raise ValueError("a byte above 127")
                doc = load_document(data.decode("ascii"))
                if list(doc) != [root + "/"]:
                    raise ValueError("the root key is not the folder path")
                folders = check(doc[root + "/"])
            except (ValueError, AssertionError, RecursionError) as e:
                problems.append("the file does not hold the tree: %s" % (e or type(e).__name__))
            del data
        bound = 3 * size + 16 * MIB
        if peak > bound:
            problems.append("peak memory %.1f MiB is above 3 x %.1f MiB + 16 MiB = %.1f MiB"
                            % (peak / MIB, size / MIB, bound / MIB))
        line = ("%-9s %s: %d folders, output %.2f MiB, peak RSS %.1f MiB (bound %.1f MiB, "
                "%.2f x output), export %.2f s, tree made in %.1f s"
                % (name, "ok" if not problems else "FAILED", folders, size / MIB, peak / MIB,
                   bound / MIB, peak / size if size else 0, elapsed, made))
        if problems:
            line += "\n  " + "\n  ".join(problems)
        return not problems, line
    finally:
        remove_tree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the velmora-export to run")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--dir", default=None, help="where the trees are made")
    args = parser.parse_args()
    sys.setrecursionlimit(20000)
    if not os.access(GNU_TIME, os.X_OK):
        print("stress: %s is missing (Debian package time)" % GNU_TIME, file=sys.stderr)
        return 1
    base = args.dir or default_dir()
    failed = 0
    for name in args.case or QUICK:
        ok, line = run_case(name, os.path.abspath(args.program), base)
        print(line, flush=True)
        failed += 0 if ok else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
