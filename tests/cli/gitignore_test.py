#!/usr/bin/env python3
"""--gitignore against git itself. On repositories built for the test (one
per row of REPOSITORIES) and on this project's own clone, for every --jobs,
the folders missing from the document are exactly those git ignores: each
folder asked of git check-ignore in the repository that holds it (a nested
repository judges its own folders, its parent judges its top), with what
lies below an ignored folder missing too. Beside them, git ls-files
--others --ignored --exclude-standard --directory lists only folders that
git names for their files (every file in them ignored, no rule matching the
folder itself): the document lists folders, so only rules that match a
folder count.

git runs with a home and configuration of its own, so that no global
excludes file (core.excludesFile), which the program does not read, takes
part."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import Program, load_document  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--runner", help="the Wine wrapper, for the Windows build")
parser.add_argument("--source", help="a clone of this project, as a repository to compare on")
args = parser.parse_args()
PROGRAM = Program(args.program, args.runner)
JOBS = (1, 2, 8)

# Each row: what it shows, the folders made (bytes, below the repository's
# top), the files written (the ignore files; a name's content), and the
# folders below the top that are repositories of their own. ".git/info/
# exclude" is the top repository's.
REPOSITORIES = [
    ("comments, blanks, trailing spaces and escapes",
     [b"#c", b"c", b"!x", b"x", b"sp ", b"sp", b"tab\t", b"tab", b"cr", b"lone", b"lone\\",
      b"h#", b"k/#c"],
     {b".gitignore": b"\xef\xbb\xbf#c\n\n   \n\\#c\nsp\\ \n!x\n\\!x\ntab\t\ncr\r\nlone\\\n h#\n"},
     []),
    ("wildcards, sets and classes",
     [b"a.tmp", b"b.tmp", b"tmp", b"x1", b"x12", b"y5", b"yz", b"q-", b"qb", b"k]", b"ka",
      b"p[", b"pa", b"n1", b"nn", b".hidden", b"g", b"caf\xc3\xa9", b"cafe", b"[a",
      b"d/a.tmp", b"d/e/b.tmp"],
     {b".gitignore": b"*.tmp\nx?\ny[[:digit:]]\nq[!a-b]\nk[]]\np[[]\nn[^[:alpha:]]\n.h*\n"
                     b"caf?\n[a\n"},
     []),
    ("anchors, and ** leading, trailing and between parts",
     [b"top", b"s/top", b"mid/dle", b"x/mid/dle", b"a/b", b"a/x/b", b"a/x/y/b", b"b",
      b"deep/gen", b"gen", b"c/gen", b"keep/in/side", b"keep2", b"st/ar", b"t/u/v"],
     {b".gitignore": b"/top\nmid/dle\na/**/b\n**/gen\nkeep/**\nst***/ar\n***/v\n"},
     []),
    ("! re-includes, but nothing below an ignored folder comes back",
     [b"a/b/c", b"a/k", b"foo/bar/x", b"foo/baz", b"other/z", b"log/keep", b"log/x"],
     {b".gitignore": b"a/\n!a/k\n/*\n!/foo\n/foo/*\n!/foo/bar\n!/log\nlog/*\n!log/keep\n"},
     []),
    ("a folder's own .gitignore, anchored there, before its parents'",
     [b"s/gen", b"s/t/gen", b"s/only", b"only", b"gen", b"s/t/x", b"x", b"u/s/only"],
     {b".gitignore": b"gen\nx\n", b"s/.gitignore": b"!gen\n/only\n", b"s/t/.gitignore": b"gen\n"},
     []),
    (".git/info/exclude, below every .gitignore",
     [b"e", b"f", b"g"],
     {b".git/info/exclude": b"e\n!f\ng\n", b".gitignore": b"f\n!g\n"},
     []),
    ("a nested repository judges itself; its parent judges its top",
     [b"inner/gen", b"inner/mine", b"gen", b"mine", b"inner/sub/gen", b"gone/x"],
     {b".gitignore": b"gen\n/gone\n", b"inner/.gitignore": b"mine\n", b"gone/.gitignore": b""},
     [b"inner", b"gone"]),
    ("names of any bytes",
     [b"new\nline", b"new", b"sp ace", b"\xff\xfe", b"-dash", b"*star", b"back\\slash"],
     {b".gitignore": b"new?line\nsp ace\n\xff*\n-dash\n\\*star\nback\\\\slash\n"},
     []),
    ("folders whose every file is ignored are kept",
     [b"obj", b"obj/deeper", b"src"],
     {b".gitignore": b"*.o\n", b"obj/a.o": b"", b"obj/deeper/b.o": b"", b"src/c.c": b""},
     []),
    ("a .gitignore that is a link or a folder is not read, as git does not read it",
     [b"l/a", b"d/a", b"d/.gitignore"],
     {b"rules": b"a\n"},
     []),
]
# What Wine cannot show of the Windows build, by row.
NOT_UNDER_WINE = {
    "names of any bytes": "Wine hands a name's bytes that are not UTF-8 over as U+FFFD, and "
                          "Linux names with a backslash or a newline are no Windows names",
    "a .gitignore that is a link or a folder is not read, as git does not read it":
        "Wine shows a Linux link as the file it leads to, not as a reparse point",
}
# Made after the folders: links git does not follow.
LINKS = {"a .gitignore that is a link or a folder is not read, as git does not read it":
         [(b"../rules", b"l/.gitignore")]}

GIT_ENVIRONMENT = None


def git(repository, *argv, stdin=None):
    done = subprocess.run(["git", "-C", repository] + list(argv), input=stdin,
                          capture_output=True, env=GIT_ENVIRONMENT)
    # check-ignore exits 1 when nothing is ignored.
    if done.returncode not in (0, 1):
        raise RuntimeError("git %s: %s" % (argv, done.stderr.decode(errors="replace")))
    return done.stdout


def folders_below(top):
    """Every folder below top, as paths below it, outside .git folders."""
    found = []
    for at, names, _ in os.walk(top):
        names[:] = [n for n in names if n != b".git"]
        for n in names:
            found.append(os.path.relpath(os.path.join(at, n), top))
    return found


def repositories_of(top, folders):
    """The repositories' tops below top (top itself as b"")."""
    tops = [b""]
    for f in folders:
        if os.path.lexists(os.path.join(top, f, b".git")):
            tops.append(f)
    return tops


def judge(folder, tops):
    """The top of the repository that judges the folder: the nearest that
    holds it below its own top."""
    best = b""
    for t in tops:
        if t and folder.startswith(t + b"/") and len(t) > len(best):
            best = t
    return best


def git_ignored(top, folders):
    """The folders git leaves out: each one it ignores, asked in the
    repository that judges it, and everything below them."""
    tops = repositories_of(top, folders)
    asked = {}
    for f in folders:
        asked.setdefault(judge(f, tops), []).append(f)
    ignored = set()
    for t, fs in asked.items():
        base = os.path.join(top, t) if t else top
        cut = len(t) + 1 if t else 0
        # ./ keeps a name that starts with : from being read as pathspec magic.
        out = git(base, "check-ignore", "--no-index", "--stdin", "-z",
                  stdin=b"".join(b"./" + f[cut:] + b"\0" for f in fs))
        for p in out.split(b"\0"):
            if p:
                ignored.add((t + b"/" if t else b"") + (p[2:] if p.startswith(b"./") else p))
    return {f for f in folders
            if any(f == g or f.startswith(g + b"/") for g in ignored)}, tops


def git_listed(top, tops):
    """The folders git ls-files names as ignored, each repository's own."""
    listed = set()
    for t in tops:
        base = os.path.join(top, t) if t else top
        out = git(base, "ls-files", "--others", "--ignored", "--exclude-standard", "--directory",
                  "-z")
        for p in out.split(b"\0"):
            if p.endswith(b"/"):
                listed.add((t + b"/" if t else b"") + p[:-1])
    return listed


def present(document):
    """The folders in the document, as paths (bytes) below its root."""
    root = next(iter(document.values()))
    found = set()

    def walk(members, above):
        for name, inner in members.items():
            path = above + name.encode("utf-8", "surrogateescape")
            found.add(path)
            walk(inner, path + b"/")
    walk(root, b"")
    return found


def exported(top, jobs):
    code, out, err = PROGRAM.run("--gitignore", "--jobs", str(jobs), "--sort",
                                 PROGRAM.path(os.fsdecode(top)))
    if code != 0:
        raise RuntimeError("exit %d: %s" % (code, err))
    return present(load_document(out))


def only_for_files(top, folder, missing, listed):
    """Whether git names the folder for its files alone: no rule matches it,
    and every file and folder in it is ignored in turn."""
    path = os.path.join(top, folder)
    for name in os.listdir(path):
        inner = folder + b"/" + name
        if os.path.isdir(os.path.join(top, inner)) and not os.path.islink(os.path.join(top, inner)):
            if inner not in missing and inner not in listed:
                return False
        elif subprocess.run(["git", "-C", top, "check-ignore", "--no-index", "-q", b"./" + inner],
                            env=GIT_ENVIRONMENT).returncode != 0:
            return False
    return True


def compare(what, top, failures):
    folders = folders_below(top)
    expected, tops = git_ignored(top, folders)
    listed = git_listed(top, tops)
    everything = set(folders)
    for jobs in JOBS:
        missing = everything - exported(top, jobs)
        row = "%s, --jobs %d" % (what, jobs)
        if missing != expected:
            failures.append("%s: git leaves out %s, the document %s (only git: %s; only the "
                            "document: %s)" % (row, sorted(expected), sorted(missing),
                                               sorted(expected - missing),
                                               sorted(missing - expected)))
        tops_missing = {f for f in missing
                        if os.path.dirname(f) == b"" or os.path.dirname(f) not in missing}
        for f in sorted(tops_missing - listed):
            failures.append("%s: %r is left out, and git ls-files does not list it" % (row, f))
        for f in sorted(listed - missing):
            if not only_for_files(top, f, missing, listed):
                failures.append("%s: git ls-files lists %r, which a rule matches" % (row, f))
    def tops_of(found):
        return sorted(f for f in found
                      if os.path.dirname(f) == b"" or os.path.dirname(f) not in found)
    print("%s\n  git leaves out:      %s\n  the document leaves out: %s" %
          (what, b" ".join(tops_of(expected)).decode(errors="backslashreplace"),
           b" ".join(tops_of(missing)).decode(errors="backslashreplace")))


def rules_in(path):
    """Whether the ignore file holds a rule (a line neither blank nor a comment)."""
    try:
        with open(path, "rb") as f:
            return any(line.strip() and not line.startswith(b"#") for line in f)
    except OSError:
        return False


def build(work, folders, files, repositories, links):
    top = os.path.join(work, b"repo")
    git(work, "init", "-q", "repo")
    for r in repositories:
        os.makedirs(os.path.join(top, r))
        git(os.path.join(top, r), "init", "-q", ".")
    for f in folders:
        os.makedirs(os.path.join(top, f), exist_ok=True)
    for name, content in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    for target, name in links:
        os.symlink(target, os.path.join(top, name))
    return top


def main():
    global GIT_ENVIRONMENT
    if shutil.which("git") is None:
        print("skipped: no git here")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        os.mkdir(home)
        GIT_ENVIRONMENT = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                               GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
                               LC_ALL="C")
        for key in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"):
            GIT_ENVIRONMENT.pop(key, None)
        for what, folders, files, repositories in REPOSITORIES:
            if PROGRAM.windows and what in NOT_UNDER_WINE:
                print("%s\n  skipped under Wine: %s" % (what, NOT_UNDER_WINE[what]))
                continue
            case = tempfile.mkdtemp(dir=work).encode()
            top = build(case, folders, files, repositories, LINKS.get(what, []))
            compare(what, top, failures)
        if args.source:
            source = os.fsencode(os.path.abspath(args.source))
            inside = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"],
                                    capture_output=True, env=GIT_ENVIRONMENT)
            exclude = subprocess.run(["git", "-C", source, "rev-parse", "--path-format=absolute",
                                      "--git-path", "info/exclude"],
                                     capture_output=True, env=GIT_ENVIRONMENT).stdout.strip()
            if inside.returncode != 0 or inside.stdout.strip() != source:
                print("skipped: the project's clone (%r is no repository's top)" % args.source)
            elif exclude != os.path.join(source, b".git/info/exclude") and rules_in(exclude):
                print("skipped: the project's clone (a worktree, whose info/exclude in its "
                      "repository elsewhere holds rules the program does not read)")
            else:
                compare("this project's clone", source, failures)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


sys.exit(main())
