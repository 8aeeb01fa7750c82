#!/usr/bin/env python3
"""Builds the synthetic folder tree of the benchmark.

Folders are made breadth first with a fixed fan-out until the wanted count is
reached, so fan-out 10 and 111,110 folders give five full levels, and a larger
count fills a sixth level from the left. Every folder holds three empty files,
and every seventh folder made has a name ending in e-acute, so the exporter's
escape pass has work to do. The count excludes the root.

A finished tree is marked by a file next to it; a tree without the mark (an
interrupted run) is removed and made again.
"""

import argparse
import os
import shutil
import sys
from collections import deque

FILES = ("a.txt", "b.dat", "c")


def tree_name(fanout, folders):
    return f"tree-f{fanout}-n{folders}"


def build(root, fanout, folders):
    os.mkdir(root)
    made = 0
    pending = deque([root])
    while pending:
        parent = pending.popleft()
        for f in FILES:
            open(os.path.join(parent, f), "wb").close()
        for i in range(fanout):
            if made == folders:
                break
            made += 1
            name = f"d{i}" + ("\u00e9" if made % 7 == 0 else "")
            path = os.path.join(parent, name)
            os.mkdir(path)
            pending.append(path)


def ensure(base, fanout, folders):
    """Returns the path of the finished tree, making it when needed."""
    root = os.path.join(base, tree_name(fanout, folders))
    mark = root + ".done"
    if os.path.exists(mark):
        return root
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(base, exist_ok=True)
    print(f"making {folders} folders (fan-out {fanout}) in {root}", file=sys.stderr)
    build(root, fanout, folders)
    with open(mark, "w") as f:
        f.write(f"{folders}\n")
    return root


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", required=True, help="folder that holds the trees")
    p.add_argument("--fanout", type=int, default=10)
    p.add_argument("--folders", type=int, default=111110)
    a = p.parse_args()
    if a.fanout < 1 or a.folders < 0:
        p.error("fan-out must be at least 1 and the folder count not negative")
    print(ensure(a.dir, a.fanout, a.folders))


if __name__ == "__main__":
    main()
