#!/usr/bin/env python3
"""The Linux release as a user gets it: the package command makes
velmora-export_<version>_<arch>.deb and velmora-export-<version>-linux-
<arch>.tar.gz, the same bytes when made again later, and with another
SOURCE_DATE_EPOCH differing only in the entries' dates. The deb's control
says what Debian needs (section utils, Depends from the libraries the
program links, a description); unpacked (dpkg-deb -x), it holds the
program, which runs from there, its gzipped manual page, the completions
for bash, zsh and fish, the README and licence, and Debian's copyright and
changelog, each where its reader looks; the .tar.gz holds the same tree
under one folder (the manual page not gzipped). lintian, where installed,
reports no error. And `cmake --install` into a prefix, and with DESTDIR,
installs the same tree."""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cpack", required=True)
parser.add_argument("--cmake", required=True)
parser.add_argument("--build", required=True, help="the build folder")
parser.add_argument("--version", required=True)
parser.add_argument("--arch", required=True)
args = parser.parse_args()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


for tool in ("dpkg-deb", "dpkg-shlibdeps"):
    if shutil.which(tool) is None:
        print(f"skipped: no {tool} here (Debian: dpkg-dev)")
        sys.exit(77)

deb = f"velmora-export_{args.version}_{args.arch}.deb"
tgz = f"velmora-export-{args.version}-linux-{args.arch}.tar.gz"
config = os.path.join(args.build, "CPackConfig.cmake")
# Where each file is, below the prefix, and who reads it there.
TREE = [
    "bin/velmora-export",
    "share/bash-completion/completions/velmora-export",
    "share/doc/velmora/LICENSE",
    "share/doc/velmora/README.md",
    "share/fish/vendor_completions.d/velmora-export.fish",
    "share/man/man1/velmora-export.1",
    "share/zsh/site-functions/_velmora-export",
]
DEBIAN_DOC = ["share/doc/velmora-export/changelog.gz", "share/doc/velmora-export/copyright"]


def make_packages(folder, epoch=None):
    """Runs the package command into folder: the two packages' bytes."""
    environment = dict(os.environ)
    environment.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(epoch)
    made = subprocess.run([args.cpack, "--config", config, "-B", folder],
                          capture_output=True, text=True, env=environment)
    check(made.returncode == 0, f"cpack failed: {made.stdout}{made.stderr}")
    found = {}
    for name in (deb, tgz):
        path = os.path.join(folder, name)
        check(os.path.isfile(path), f"no {name} among {sorted(os.listdir(folder))}")
        found[name] = open(path, "rb").read() if os.path.isfile(path) else None
    return found


def files_below(root):
    return sorted(os.path.relpath(os.path.join(here, f), root)
                  for here, _, files in os.walk(root) for f in files)


def run_program(program):
    shown = subprocess.run([program, "--version"], capture_output=True, text=True)
    check(shown.returncode == 0 and shown.stdout.strip() == f"velmora-export {args.version}",
          f"{program} --version: exit {shown.returncode}, {shown.stdout!r} {shown.stderr!r}")
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "Alpha", "Docs"))
        ran = subprocess.run([program, tree], capture_output=True)
        expected = ('{\r\n"' + tree + '/": {"Alpha" : {"Docs" : {}}}\r\n}\r\n').encode()
        check((ran.returncode, ran.stdout) == (0, expected),
              f"{program}: exit {ran.returncode}, {ran.stdout!r}, expected {expected!r}")


with tempfile.TemporaryDirectory() as work:
    first = make_packages(os.path.join(work, "first"))
    # Later, past a second: nothing of the time of the run may reach them.
    time.sleep(1.5)
    again = make_packages(os.path.join(work, "again"))
    for name in (deb, tgz):
        check(first[name] is not None and again[name] == first[name],
              f"{name} made again later differs from the first")
    dated = make_packages(os.path.join(work, "dated"), epoch=1700000000)

    # The control file.
    info = subprocess.run(["dpkg-deb", "-f", os.path.join(work, "first", deb)],
                          capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", info, re.MULTILINE))
    print(info)
    check(fields.get("Package") == "velmora-export", f"Package {fields.get('Package')!r}")
    check(fields.get("Version") == args.version, f"Version {fields.get('Version')!r}")
    check(fields.get("Architecture") == args.arch, f"Architecture {fields.get('Architecture')!r}")
    check(fields.get("Section") == "utils", f"Section {fields.get('Section')!r}")
    check(re.search(r"\blibc6 \(>= [0-9.]+\)", fields.get("Depends", "")),
          f"Depends {fields.get('Depends')!r} does not name libc6 with a version")
    check("JSON" in fields.get("Description", "") and "\n " in info.split("Description:")[1],
          "no synopsis and long description")

    # Unpacked as dpkg would: the tree under /usr, the program runs.
    unpacked = os.path.join(work, "deb")
    extracted = subprocess.run(["dpkg-deb", "-x", os.path.join(work, "first", deb), unpacked],
                               capture_output=True, text=True)
    check(extracted.returncode == 0, f"dpkg-deb -x: {extracted.stderr}")
    listed = subprocess.run(["dpkg-deb", "-c", os.path.join(work, "first", deb)],
                            capture_output=True, text=True).stdout
    print(listed)
    in_deb = [f.replace(".1", ".1.gz") if f.endswith(".1") else f for f in TREE] + DEBIAN_DOC
    check(files_below(os.path.join(unpacked, "usr")) == sorted(in_deb),
          f"the deb holds {files_below(unpacked)}, expected usr/ and {sorted(in_deb)}")
    check(files_below(unpacked) == sorted("usr/" + f for f in in_deb), "files outside /usr")
    for line in listed.splitlines():
        mode, owner = line.split()[:2]
        check(owner == "root/root", f"not root's: {line}")
        check(mode in ("drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x"), f"mode: {line}")
        check(" 2023-11-14 " not in line, f"dated by another run: {line}")
    usr = os.path.join(unpacked, "usr")
    run_program(os.path.join(usr, "bin", "velmora-export"))
    with gzip.open(os.path.join(usr, "share/man/man1/velmora-export.1.gz"), "rt") as page:
        check(".SH OPTIONS" in page.read(), "the gzipped manual page is not the page")
    for gz in ("share/man/man1/velmora-export.1.gz", "share/doc/velmora-export/changelog.gz"):
        header = open(os.path.join(usr, gz), "rb").read(10)
        check(header[3] & 0x08 == 0 and header[4:8] == bytes(4),
              f"{gz}: gzipped with a name or a time in its header")
    with gzip.open(os.path.join(usr, "share/doc/velmora-export/changelog.gz"), "rt") as log:
        check(log.read().startswith(f"velmora-export ({args.version}) "), "the changelog's version")
    check(open(os.path.join(usr, "share/doc/velmora-export/copyright")).read().startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
        "copyright is not in Debian's format")

    # The tarball: the install tree under one folder, in name order.
    top = f"velmora-export-{args.version}-linux-{args.arch}"
    with tarfile.open(os.path.join(work, "first", tgz)) as archive:
        members = archive.getmembers()
        names = [m.name for m in members]
        check(names == sorted(names, key=lambda n: n.split("/")), "the .tar.gz is not in name order")
        files = sorted(m.name for m in members if m.isfile())
        check(files == sorted(f"{top}/{f}" for f in TREE), f"the .tar.gz holds {files}")
        check(all((m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root") for m in members),
              "the .tar.gz has other owners than root")
        archive.extractall(os.path.join(work, "tgz"))
    run_program(os.path.join(work, "tgz", top, "bin", "velmora-export"))

    # SOURCE_DATE_EPOCH dates the entries, and changes nothing else.
    if dated[deb] is not None:
        listed_dated = subprocess.run(["dpkg-deb", "-c", os.path.join(work, "dated", deb)],
                                      capture_output=True, text=True).stdout
        dates = {" ".join(line.split()[3:5]) for line in listed_dated.splitlines()}
        check(dates == {"2023-11-14 22:13"}, f"with SOURCE_DATE_EPOCH the entries are dated {dates}")
        strip = lambda text: [line.split()[:3] + line.split()[5:] for line in text.splitlines()]
        check(strip(listed_dated) == strip(listed), "SOURCE_DATE_EPOCH changed more than the dates")
    if dated[tgz] is not None:
        with tarfile.open(os.path.join(work, "dated", tgz)) as archive:
            check({m.mtime for m in archive.getmembers()} == {1700000000},
                  "the .tar.gz's entries are not dated from SOURCE_DATE_EPOCH")

    if shutil.which("lintian"):
        linted = subprocess.run(["lintian", "--allow-root", os.path.join(work, "first", deb)],
                                capture_output=True, text=True)
        print("lintian:", linted.stdout, linted.stderr)
        errors = [line for line in linted.stdout.splitlines() if line.startswith("E:")]
        check(not errors, f"lintian reports errors: {errors}")
    else:
        print("lintian is not installed (Debian: lintian): its check is skipped")

    # cmake --install: into a prefix, and with DESTDIR below it.
    prefix = os.path.join(work, "prefix")
    installed = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                               capture_output=True, text=True)
    check(installed.returncode == 0, f"cmake --install: {installed.stdout}{installed.stderr}")
    check(files_below(prefix) == sorted(TREE), f"--prefix installs {files_below(prefix)}")
    run_program(os.path.join(prefix, "bin", "velmora-export"))
    staged = os.path.join(work, "staged")
    installed = subprocess.run([args.cmake, "--install", args.build, "--prefix", "/opt/velmora"],
                               capture_output=True, text=True, env=dict(os.environ, DESTDIR=staged))
    check(installed.returncode == 0, f"DESTDIR install: {installed.stdout}{installed.stderr}")
    check(files_below(staged) == sorted("opt/velmora/" + f for f in TREE),
          f"DESTDIR installs {files_below(staged)}")

print("pass" if not failures else f"fail: {len(failures)} checks")
sys.exit(1 if failures else 0)
