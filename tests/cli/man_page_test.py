#!/usr/bin/env python3
"""The companion's manual page as man shows it (man -l, 80 columns): it
renders without a warning; it has the sections a manual page has; every
option --help lists is there under OPTIONS with its short form beside it,
and the exit statuses are --help's; its footer carries the program's
version; the example document is the one the program writes for that
tree; and the exclusion examples leave out what they say, on a tree that
holds each case and its near miss, with the error messages the program
gives."""
import argparse
import os
import json
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--page", required=True, help="the page as the build writes it")
args = parser.parse_args()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


if shutil.which("man") is None:
    print("skipped: no man here (Debian: man-db)")
    sys.exit(77)

environment = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
shown = subprocess.run(["man", "-l", args.page], capture_output=True, text=True, env=environment)
check(shown.returncode == 0, f"man -l exited {shown.returncode}")
check(shown.stderr == "", f"man -l warned: {shown.stderr!r}")
# The terminal's hyphen and minus, as plain hyphens.
page = shown.stdout.replace("\u2010", "-").replace("\u2212", "-")
lines = page.split("\n")
print("\n".join(lines[:40]))

sections = [line for line in lines if re.match(r"^[A-Z][A-Z ]+$", line)]
expected_sections = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXCLUSIONS", "GITIGNORE",
                     "EXIT STATUS", "THE DOCUMENT", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"]
check(sections == expected_sections, f"sections {sections}, expected {expected_sections}")


def section(name):
    """The lines of one section."""
    start = lines.index(name) if name in lines else len(lines)
    end = next((i for i in range(start + 1, len(lines)) if lines[i] in sections), len(lines))
    return lines[start + 1:end]


check(any(re.match(r"^\s+velmora-export \[OPTIONS\] \[--\] FOLDER \[OUTPUT\]$", line)
          for line in section("SYNOPSIS")), "the synopsis is not the usage line")

helped = subprocess.run([args.program, "--help"], capture_output=True, text=True)
check(helped.returncode == 0, f"--help exited {helped.returncode}")
options = re.findall(r"^  (?:(-[A-Za-z]), )?\s*(--[a-z-]*)((?: [A-Z]+)?)", helped.stdout,
                     re.MULTILINE)
statuses = re.findall(r"^  ([0-9])  ", helped.stdout, re.MULTILINE)
check(len(options) >= 10 and statuses, f"no options or exit statuses in {helped.stdout!r}")
headings = [line.strip() for line in section("OPTIONS") if re.match(r"^ {7}-", line)]
for short, long, value in options:
    heading = (f"{short}, " if short else "") + long + value
    # "--" stands with its text on the same line.
    check(any(h == heading or h.startswith(heading + "  ") for h in headings),
          f"OPTIONS has no entry {heading!r}; it has {headings}")
shown_statuses = [m.group(1) for line in section("EXIT STATUS")
                  if (m := re.match(r"^ {7}([0-9]) {6}\S", line))]
check(shown_statuses == statuses, f"exit statuses {shown_statuses}, --help's {statuses}")

version = subprocess.run([args.program, "--version"], capture_output=True, text=True).stdout.strip()
check(re.search(r"^%s\s+\S.*VELMORA-EXPORT\(1\)$" % re.escape(version), page, re.MULTILINE),
      f"the footer does not name {version!r}: {lines[-3:]}")

# The example document is what the program writes for that tree (sorted,
# as the example shows it).
example = []
for line in section("THE DOCUMENT"):
    stripped = line.strip()
    if stripped == "{" or example and example[-1] != "}":
        example.append(stripped)
check(len(example) == 3, f"no example document in THE DOCUMENT: {example}")
with tempfile.TemporaryDirectory() as work:
    projects = os.path.join(work, "projects")
    for folder in ("Alpha/Docs", "Alpha/src", "Beta", "Caf\u00e9"):
        os.makedirs(os.path.join(projects, folder))
    open(os.path.join(projects, "notes.txt"), "w").close()
    ran = subprocess.run([args.program, "--sort", projects], capture_output=True)
    check(ran.returncode == 0, f"the program exited {ran.returncode}: {ran.stderr!r}")
    written = ran.stdout.decode("ascii").replace(projects + "/", "/srv/projects/", 1)
    check(written == "\r\n".join(example) + "\r\n",
          f"the page shows {example!r}, the program writes {written!r}")

# The exclusion examples, run on a tree that holds what each leaves out
# and its near miss beside it: ~/src is that tree, and what each example
# shown must leave out and keep.
TREE = ["node_modules/pkg", "lib/node_modules", ".git/objects", "build/out", "lib/build",
        "src/x/gen", "src/gen", "a/src/x/gen", "a.cache", "lib/b.cache", "lib/keep.cache", "cache"]
EXAMPLES = {
    "velmora-export -e node_modules -e .git ~/src src.json":
        ({"node_modules", "lib/node_modules", ".git"}, {"lib", "build/out", "lib/build"}),
    "velmora-export -e /build ~/src src.json":
        ({"build"}, {"lib/build", "src/x/gen"}),
    "velmora-export -e 'src/*/gen' -e '*.cache' ~/src src.json":
        ({"src/x/gen", "a/src/x/gen", "a.cache", "lib/b.cache"}, {"src/gen", "src/x", "cache"}),
    "velmora-export --exclude-from skip.txt ~/src src.json":
        ({"node_modules", "lib/node_modules", "a.cache", "lib/b.cache", "build"},
         {"lib/build", ".git/objects", "cache"}),
    "velmora-export --gitignore -e .git ~/src src.json":
        ({"build", "a.cache", "lib/b.cache", ".git"},
         {"lib/build", "lib/keep.cache", "cache", "node_modules"}),
}


def folders(tree, above=""):
    """Every folder's path below the document's root."""
    for name, below in tree.items():
        yield above + name
        yield from folders(below, above + name + "/")


exclusions = section("EXCLUSIONS")
gitignore = section("GITIGNORE")
examples = section("EXAMPLES")
shown = [m.group(1) for line in exclusions + gitignore + examples
         if (m := re.match(r"^\s+(?:\$ )?(velmora-export .*(?:-e|--exclude).*)$", line))]
check(set(shown) == set(EXAMPLES), f"the exclusion examples are {shown}, expected {list(EXAMPLES)}")
# The example of the page's end leaves node_modules out with -e.
modules = [line.strip() for line in examples if "node_modules" in line]
check(modules == ["velmora-export -e node_modules -e .git ~/src src.json"],
      f"EXAMPLES shows node_modules as {modules}")
# The exclusion file as shown, between its cat and its use.
start = next((i for i, line in enumerate(exclusions) if line.strip() == "$ cat skip.txt"), None)
end = next((i for i, line in enumerate(exclusions) if "$ velmora-export" in line), None)
check(start is not None and end is not None and start < end, "EXCLUSIONS shows no skip.txt")
skip = [line.strip() for line in exclusions[start + 1:end]] if start is not None and end else []
check(skip[:1] and skip[0].startswith("#"), f"skip.txt begins with no comment: {skip}")
# The .gitignore as shown, the same way.
start = next((i for i, line in enumerate(gitignore) if line.strip() == "$ cat ~/src/.gitignore"),
             None)
end = next((i for i, line in enumerate(gitignore) if "$ velmora-export" in line), None)
check(start is not None and end is not None and start < end, "GITIGNORE shows no .gitignore")
rules = [line.strip() for line in gitignore[start + 1:end]] if start is not None and end else []
check("!" in "".join(r[:1] for r in rules), f"the .gitignore shown re-includes nothing: {rules}")
with tempfile.TemporaryDirectory() as work:
    src = os.path.join(work, "src")
    for folder in TREE:
        os.makedirs(os.path.join(src, folder))
    with open(os.path.join(work, "skip.txt"), "w") as f:
        f.write("".join(line + "\n" for line in skip))
    with open(os.path.join(src, ".gitignore"), "w") as f:
        f.write("".join(line + "\n" for line in rules))
    for command in sorted(set(shown) & set(EXAMPLES)):
        left_out, kept = EXAMPLES[command]
        words = [{"velmora-export": os.path.abspath(args.program), "~/src": src}.get(w, w)
                 for w in shlex.split(command)]
        ran = subprocess.run(words, cwd=work, capture_output=True, text=True)
        check(ran.returncode == 0, f"{command}: exit {ran.returncode}, {ran.stderr!r}")
        if ran.returncode != 0:
            continue
        with open(os.path.join(work, "src.json")) as f:
            written = set(folders(json.load(f)[src + "/"]))
        check(not left_out & written, f"{command} writes {sorted(left_out & written)}")
        check(kept <= written, f"{command} leaves out {sorted(kept - written)}")

    # The messages shown are the program's, with exit status 2.
    prose = " ".join(" ".join(exclusions).split())
    bad = {m.group(1): line.strip() for line in exclusions
           if (m := re.match(r"^\s+velmora-export: bad pattern '([^']*)': ", line))}
    named = re.search(r"\((cannot read [^)]*'nofile': [^)]*)\)", prose)
    check(len(bad) >= 2 and named, f"EXCLUSIONS shows no error messages: {bad}, {named}")
    check("('FILE', line N)" in prose, "EXCLUSIONS does not say how a file's line is named")
    with open(os.path.join(work, "bad.txt"), "w") as f:
        f.write("# a comment, a good pattern, then a bad one\nnode_modules\n[a\n")
    runs = [(["-e", pattern], message) for pattern, message in bad.items()]
    runs.append((["--exclude-from", "nofile"], named and "velmora-export: " + named.group(1)))
    # A bad pattern from a file: the message of the same pattern given
    # with -e, then the file and the line.
    runs.append((["--exclude-from", "bad.txt"], bad.get("[a", "") + " ('bad.txt', line 3)"))
    for words, message in runs:
        ran = subprocess.run([os.path.abspath(args.program), *words, src], cwd=work, capture_output=True,
                             text=True)
        # The reason comes first; a usage line may follow.
        check((ran.returncode, ran.stdout, ran.stderr.split("\n")[0]) == (2, "", message),
              f"{words}: exit {ran.returncode}, {ran.stderr!r}; the page shows {message!r}")

print("pass" if not failures else f"fail: {len(failures)} checks")
sys.exit(1 if failures else 0)
