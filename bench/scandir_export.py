#!/usr/bin/env python3
"""Contender: the folder tree as nested objects, by os.scandir recursion, then
json.dump (plain ASCII, as the exporter writes). Links are not followed, as
find, tree and fdfind do not follow them by default; a link back up would
otherwise recurse without end. Usage: scandir_export.py FOLDER OUT"""

import json
import os
import sys


def folders(path):
    tree = {}
    try:
        with os.scandir(path) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    tree[e.name] = folders(e.path)
    except OSError:
        pass
    return tree


def main():
    root, out = sys.argv[1], sys.argv[2]
    sys.setrecursionlimit(100000)
    with open(out, "w", encoding="ascii") as f:
        json.dump({root: folders(root)}, f)


if __name__ == "__main__":
    main()
