#!/usr/bin/env python3
"""Builds the synthetic folder trees of the benchmark.

Three shapes, all made of the same balanced block: folders made breadth first
with a fixed fan-out until the wanted count is reached, so fan-out 10 and
111,110 folders give five full levels, and a larger count fills a sixth level
from the left. Every folder holds three empty files, and every seventh folder
made has a name ending in e-acute, so the exporter's escape pass has work to
do.

- balanced: the block itself below the root.
- skewed: the block below ONE first-level folder (d0), beside two small
  first-level siblings (d1, d2) of three folders each: the weight of the tree
  under one folder, as in real trees, where splitting the first level alone
  buys nothing.
- linked: the block with links to folders added: links back to an ancestor
  (cycles, which an exporter that follows links must cut), a link to a
  sibling, a chain of two links, an absolute link, and links that lead to no
  folder. Small; it stands in for /usr where the test must be fast.

A finished tree is marked by a file next to it; a tree without the mark (an
interrupted run) is removed and made again.
"""

import argparse
import os
import shutil
import sys
from collections import deque

FILES = ("a.txt", "b.dat", "c")
SHAPES = ("balanced", "skewed", "linked")
SIBLINGS = 2          # small first-level folders beside the heavy one
SIBLING_FOLDERS = 3   # folders inside each of them


def tree_name(shape, fanout, folders, files=len(FILES)):
    # The balanced tree with three files keeps the name it always had, so
    # trees made before the shapes existed are used again.
    prefix = "tree" if shape == "balanced" else shape
    suffix = "" if files == len(FILES) else f"-files{files}"
    return f"{prefix}-f{fanout}-n{folders}{suffix}"


def file_names(files):
    return FILES[:files] + tuple(f"f{i}" for i in range(len(FILES), files))


def total_folders(shape, folders):
    """Folders below the root of a tree of this shape (links excluded)."""
    if shape == "skewed":
        return folders + 1 + SIBLINGS * (1 + SIBLING_FOLDERS)
    return folders


def balanced(root, fanout, folders, files=FILES):
    """The block below root (which exists): `folders` folders."""
    made = 0
    pending = deque([root])
    while pending:
        parent = pending.popleft()
        for f in files:
            open(os.path.join(parent, f), "wb").close()
        for i in range(fanout):
            if made == folders:
                break
            made += 1
            name = f"d{i}" + ("\u00e9" if made % 7 == 0 else "")
            path = os.path.join(parent, name)
            os.mkdir(path)
            pending.append(path)


def skewed(root, fanout, folders, files=FILES):
    for f in files:
        open(os.path.join(root, f), "wb").close()
    heavy = os.path.join(root, "d0")
    os.mkdir(heavy)
    balanced(heavy, fanout, folders, files)
    for s in range(1, SIBLINGS + 1):
        sibling = os.path.join(root, f"d{s}")
        os.mkdir(sibling)
        balanced(sibling, SIBLING_FOLDERS, SIBLING_FOLDERS, files)


def linked(root, fanout, folders, files=FILES):
    balanced(root, fanout, folders, files)
    first = [n for n in sorted(os.listdir(root)) if os.path.isdir(os.path.join(root, n))]
    links = {
        "up": ".",                      # the root itself: a cycle at the first level
        "nowhere": "missing",           # dangling
        "file": "a.txt",                # leads to a file, not a folder
    }
    if first:
        links["abs"] = os.path.join(os.path.abspath(root), first[-1])  # absolute, to a sibling
        links["chain"] = "abs"          # a link to a link to a folder
        inner = os.path.join(root, first[0])
        os.symlink("..", os.path.join(inner, "back"))           # cycle two levels up
        os.symlink(".", os.path.join(inner, "self"))            # cycle to the folder itself
        if len(first) > 1:
            os.symlink(os.path.join("..", first[1]), os.path.join(inner, "sib"))
    for name, target in links.items():
        os.symlink(target, os.path.join(root, name))


BUILDERS = {"balanced": balanced, "skewed": skewed, "linked": linked}


def ensure(base, fanout, folders, shape="balanced", files=len(FILES)):
    """Returns the path of the finished tree, making it when needed."""
    root = os.path.join(base, tree_name(shape, fanout, folders, files))
    mark = root + ".done"
    if os.path.exists(mark):
        return root
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(base, exist_ok=True)
    print(f"making a {shape} tree of {folders} folders (fan-out {fanout}, {files} files "
          f"each) in {root}", file=sys.stderr)
    os.mkdir(root)
    BUILDERS[shape](root, fanout, folders, file_names(files))
    with open(mark, "w") as f:
        f.write(f"{total_folders(shape, folders)}\n")
    return root


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", required=True, help="folder that holds the trees")
    p.add_argument("--shape", choices=SHAPES, default="balanced")
    p.add_argument("--fanout", type=int, default=10)
    p.add_argument("--folders", type=int, default=111110)
    p.add_argument("--files", type=int, default=len(FILES), help="empty files in each folder")
    a = p.parse_args()
    if a.fanout < 1 or a.folders < 0 or a.files < 0:
        p.error("fan-out must be at least 1 and the counts not negative")
    print(ensure(a.dir, a.fanout, a.folders, a.shape, a.files))


if __name__ == "__main__":
    main()
