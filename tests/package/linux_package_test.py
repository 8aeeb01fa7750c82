#!/usr/bin/env python3
"""The Linux release as a user gets it. The package command makes
velmora-export_<version>_<arch>.deb and velmora-export-<version>-linux-
<arch>.tar.gz: the same bytes when made again later under umask 077 as
under 022, and with another SOURCE_DATE_EPOCH differing only in the dates.
The deb's control says what Debian needs; its data holds exactly the
expected files and folders, root's, with Debian's modes (folders 0755),
each where its reader looks: the program, hardened and stripped as Debian
builds one, which runs from there; the gzipped manual page; the
completions, zsh's in a folder Debian's zsh searches; and in
/usr/share/doc/velmora-export the Linux user's README, the copyright that
holds the licence, and the changelog dated as the entries are. lintian
--pedantic -EI reports nothing. The .tar.gz holds the install's tree under
one folder. `cmake --install` into a new prefix, under umask 022 and 077,
makes the same files and 0755 folders (a folder that was there keeps its
mode), where zsh below /usr/local finds its completion; and with DESTDIR
the same tree below it."""
import argparse
import gzip
import io
import os
import re
import shlex
import shutil
import stat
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
parser.add_argument("--license", required=True, help="the project's LICENSE")
parser.add_argument("--ninja", help="the build's ninja, to read the program's build commands")
args = parser.parse_args()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def skip(what, reason):
    print(f"skipped: {what}: {reason}")


for tool in ("dpkg-deb", "dpkg-shlibdeps"):
    if shutil.which(tool) is None:
        print(f"skipped: no {tool} here (Debian: dpkg-dev)")
        sys.exit(77)

deb = f"velmora-export_{args.version}_{args.arch}.deb"
tgz = f"velmora-export-{args.version}-linux-{args.arch}.tar.gz"
config = os.path.join(args.build, "CPackConfig.cmake")
PROGRAM, TEXT = 0o755, 0o644
# What `cmake --install` puts below its prefix, with the modes.
INSTALLED = {
    "bin/velmora-export": PROGRAM,
    "share/bash-completion/completions/velmora-export": TEXT,
    "share/doc/velmora-export/LICENSE": TEXT,
    "share/doc/velmora-export/README": TEXT,
    "share/fish/vendor_completions.d/velmora-export.fish": TEXT,
    "share/man/man1/velmora-export.1": TEXT,
    "share/zsh/site-functions/_velmora-export": TEXT,
}
# What the deb puts below /usr: the manual page gzipped, zsh's completion
# in Debian's place, the licence in copyright alone, and the changelog.
PACKAGED = {
    "bin/velmora-export": PROGRAM,
    "share/bash-completion/completions/velmora-export": TEXT,
    "share/doc/velmora-export/README": TEXT,
    "share/doc/velmora-export/changelog.gz": TEXT,
    "share/doc/velmora-export/copyright": TEXT,
    "share/fish/vendor_completions.d/velmora-export.fish": TEXT,
    "share/man/man1/velmora-export.1.gz": TEXT,
    "share/zsh/vendor-completions/_velmora-export": TEXT,
}


def with_folders(files, below=""):
    """{path: mode} of files below the folder below, and of every folder
    on their way from there (below itself included), each 0755; a folder's
    path ends in /."""
    tree = {}
    for path, mode in files.items():
        path = below + path
        tree[path] = mode
        while "/" in path.rstrip("/"):
            path = path.rstrip("/").rsplit("/", 1)[0] + "/"
            tree[path] = 0o755
    return tree


def tree_below(root):
    """{path: permission bits} of every file and folder below root; a
    folder's path ends in /."""
    found = {}
    for here, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(here, name)
            key = os.path.relpath(path, root) + ("/" if name in folders else "")
            found[key] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def archived(members):
    """{path: permission bits} of a tar's members; a folder's path ends
    in /."""
    return {m.name.removeprefix("./").rstrip("/") + ("/" if m.isdir() else ""): m.mode
            for m in members}


def shown(tree):
    return sorted(f"{mode:04o} {path}" for path, mode in tree.items())


def make_packages(folder, umask, epoch=None):
    """Runs the package command into folder under umask: the two packages'
    bytes."""
    environment = dict(os.environ)
    environment.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(epoch)
    made = subprocess.run([args.cpack, "--config", config, "-B", folder],
                          capture_output=True, text=True, env=environment, umask=umask)
    check(made.returncode == 0, f"cpack under umask {umask:03o}: {made.stdout}{made.stderr}")
    found = {}
    for name in (deb, tgz):
        path = os.path.join(folder, name)
        check(os.path.isfile(path), f"no {name} among {sorted(os.listdir(folder))}")
        found[name] = open(path, "rb").read() if os.path.isfile(path) else None
    return found


def deb_members(package):
    """The members of the deb's data archive."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return archive.getmembers()


def debian_date(epoch):
    return time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(epoch))


def run_program(program):
    version = subprocess.run([program, "--version"], capture_output=True, text=True)
    check(version.returncode == 0 and version.stdout.strip() == f"velmora-export {args.version}",
          f"{program} --version: exit {version.returncode}, {version.stdout!r}")
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "Alpha", "Docs"))
        ran = subprocess.run([program, tree], capture_output=True)
        expected = ('{\r\n"' + tree + '/": {"Alpha" : {"Docs" : {}}}\r\n}\r\n').encode()
        check((ran.returncode, ran.stdout) == (0, expected),
              f"{program}: exit {ran.returncode}, {ran.stdout!r}, expected {expected!r}")


def check_hardened(program):
    """The program as Debian's hardening and dh_strip leave one."""
    elf = subprocess.run(["readelf", "-hdlSW", "--dyn-syms", program],
                         capture_output=True, text=True).stdout
    check(re.search(r"Type:\s+DYN", elf) and re.search(r"\(FLAGS_1\).*\bPIE\b", elf),
          f"{program} is not a position-independent executable")
    check("GNU_RELRO" in elf and re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", elf),
          f"{program} has no full RELRO (relro and bind-now)")
    check("__stack_chk_fail" in elf, f"{program} is built without the stack protector")
    check(re.search(r"\b__\w+_chk\b", elf.replace("__stack_chk_fail", "")),
          f"{program} calls no fortified function")
    for section in (".symtab", ".comment", ".debug_info"):
        check(f" {section} " not in elf, f"{program} keeps its {section} section")


def hardening_flags():
    """{variable: [flag]}: the flags dpkg-buildflags adds for its hardening
    (what it gives with every feature on, less what it gives with every
    one off)."""
    flags = {}
    for variable in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS"):
        given = {}
        for features in ("+all", "-all"):
            environment = dict(os.environ, DEB_BUILD_MAINT_OPTIONS=f"hardening={features}")
            given[features] = subprocess.run(["dpkg-buildflags", "--get", variable],
                                             capture_output=True, text=True, check=True,
                                             env=environment).stdout.split()
        flags[variable] = [flag for flag in given["+all"] if flag not in given["-all"]]
    return flags


def check_build_commands():
    """Each hardening flag of dpkg-buildflags is in the program's build
    commands: the compiler's for CPPFLAGS and CXXFLAGS, the linker's for
    LDFLAGS."""
    if shutil.which("dpkg-buildflags") is None:
        return skip("the build flags", "no dpkg-buildflags here (Debian: dpkg-dev)")
    if not args.ninja:
        return skip("the build flags", "the build is not Ninja's, which shows its commands")
    commands = subprocess.run([args.ninja, "-C", args.build, "-t", "commands", "cli/velmora-export"],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    compiled = next((c for c in commands if re.search(r" -c \S*cli/main\.cpp$", c)), "")
    linked = next((c for c in commands if " -o cli/velmora-export " in c), "")
    for variable, wanted in hardening_flags().items():
        command = linked if variable == "LDFLAGS" else compiled
        missing = [flag for flag in wanted if flag not in shlex.split(command)]
        check(not missing, f"dpkg-buildflags' {variable} {missing} not in: {command}")


def zsh_finds(root, system):
    """Where zsh, each folder of its own fpath below system searched below
    root first, finds the completion for velmora-export (None: nowhere)."""
    script = ('fpath=("${fpath[@]/#$1/$2}" $fpath); autoload -Uz compinit && compinit -u -D && '
              'print -r -- $_comps[velmora-export] ${^fpath}/_velmora-export(N)')
    found = subprocess.run(["zsh", "-f", "-c", script, "zsh", system, root],
                           capture_output=True, text=True, timeout=60)
    words = found.stdout.split()
    check(found.returncode == 0 and found.stderr == "", f"zsh: {found.stderr}")
    return words[1] if words[:1] == ["_velmora-export"] and len(words) >= 2 else None


def check_control(package):
    info = subprocess.run(["dpkg-deb", "-f", package], capture_output=True, text=True).stdout
    print(info)
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", info, re.MULTILINE))
    for field, value in (("Package", "velmora-export"), ("Version", args.version),
                         ("Architecture", args.arch), ("Section", "utils")):
        check(fields.get(field) == value, f"{field} {fields.get(field)!r}, not {value!r}")
    check(re.search(r"\blibc6 \(>= [0-9.]+\)", fields.get("Depends", "")),
          f"Depends {fields.get('Depends')!r} does not name libc6 with a version")
    check("JSON" in fields.get("Description", "") and "\n " in info.split("Description:")[1],
          "no synopsis and long description")


def check_documents(usr, dated):
    """The manual page and the documents of the unpacked deb; dated: the
    date of the deb's entries."""
    with gzip.open(os.path.join(usr, "share/man/man1/velmora-export.1.gz"), "rt") as page:
        check(".SH OPTIONS" in page.read(), "the gzipped manual page is not the page")
    for gz in ("share/man/man1/velmora-export.1.gz", "share/doc/velmora-export/changelog.gz"):
        header = open(os.path.join(usr, gz), "rb").read(10)
        check(header[3] & 0x08 == 0 and header[4:8] == bytes(4),
              f"{gz}: gzipped with a name or a time in its header")
    doc = os.path.join(usr, "share/doc/velmora-export")
    with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as log:
        changelog = log.read()
    check(changelog.startswith(f"velmora-export ({args.version}) "), "the changelog's version")
    signed = re.search(r"^ -- .+ <[^>]+>  (.+)$", changelog, re.MULTILINE)
    check(signed and signed.group(1) == dated,
          f"the changelog is dated {signed and signed.group(1)!r}, the entries {dated!r}")
    copyright_text = open(os.path.join(doc, "copyright")).read()
    check(copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
        "copyright is not in Debian's format")
    licence = open(args.license).read()
    terms = " ".join(licence[licence.index("Permission is hereby granted"):].split())
    check(terms in " ".join(word for word in copyright_text.split() if word != "."),
          "copyright does not hold the licence's terms as LICENSE has them")
    # As Debian's policy asks: a document over 4 KiB gzipped, copyright not.
    for name in os.listdir(doc):
        size = os.path.getsize(os.path.join(doc, name))
        check(name == "copyright" or name.endswith(".gz") or size <= 4096,
              f"{name} ({size} bytes) is not gzipped")
    readme = os.path.join(doc, "README")
    readme = open(readme).read() if os.path.isfile(readme) else ""
    check(readme.startswith("velmora-export\n") and "man velmora-export" in readme,
          "no README, or not the Linux user's")


def install(prefix, umask, destdir=None):
    environment = dict(os.environ)
    if destdir:
        environment["DESTDIR"] = destdir
    done = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                          capture_output=True, text=True, umask=umask, env=environment)
    check(done.returncode == 0, f"cmake --install under umask {umask:03o}: "
                                f"{done.stdout}{done.stderr}")


with tempfile.TemporaryDirectory() as work:
    first = make_packages(os.path.join(work, "first"), umask=0o022)
    # Later, past a second, and under umask 077: neither the time of the
    # run nor the umask may reach the packages.
    time.sleep(1.5)
    again = make_packages(os.path.join(work, "again"), umask=0o077)
    for name in (deb, tgz):
        check(first[name] is not None and again[name] == first[name],
              f"{name} made again later under umask 077 differs from the first")
    dated = make_packages(os.path.join(work, "dated"), umask=0o022, epoch=1700000000)

    package = os.path.join(work, "again", deb)
    check_control(package)
    members = deb_members(package)
    print("\n".join(shown(archived(members))))
    check(shown(archived(members)) == shown(with_folders(PACKAGED, below="usr/")),
          "the deb's files, folders and modes are not the expected ones")
    check(all((m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root") for m in members),
          "the deb has other owners than root")
    dates = {m.mtime for m in members}
    check(len(dates) == 1, f"the deb's entries have several dates: {dates}")
    unpacked = os.path.join(work, "deb")
    subprocess.run(["dpkg-deb", "-x", package, unpacked], check=True)
    usr = os.path.join(unpacked, "usr")
    run_program(os.path.join(usr, "bin/velmora-export"))
    check_hardened(os.path.join(usr, "bin/velmora-export"))
    check_build_commands()
    check_documents(usr, debian_date(min(dates)))

    # SOURCE_DATE_EPOCH dates the entries and the changelog, and changes
    # nothing else.
    if dated[deb] is not None:
        later = deb_members(os.path.join(work, "dated", deb))
        check({m.mtime for m in later} == {1700000000},
              "with SOURCE_DATE_EPOCH the deb's entries are not dated from it")
        check(shown(archived(later)) == shown(archived(members)),
              "SOURCE_DATE_EPOCH changed more than the deb's dates")
        relabelled = os.path.join(work, "dated-deb")
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, "dated", deb), relabelled], check=True)
        check_documents(os.path.join(relabelled, "usr"), debian_date(1700000000))
    if dated[tgz] is not None:
        with tarfile.open(os.path.join(work, "dated", tgz)) as archive:
            check({m.mtime for m in archive.getmembers()} == {1700000000},
                  "the .tar.gz's entries are not dated from SOURCE_DATE_EPOCH")

    if shutil.which("lintian"):
        linted = subprocess.run(["lintian", "--allow-root", "--pedantic", "-E", "-I", package],
                                capture_output=True, text=True)
        print(f"lintian --pedantic -EI: exit {linted.returncode}", linted.stdout, linted.stderr)
        check(linted.returncode == 0 and linted.stdout.strip() == "",
              f"lintian --pedantic -EI reports: {linted.stdout}{linted.stderr}")
    else:
        skip("lintian", "it is not installed (Debian: lintian)")

    # The .tar.gz: the install's tree under one folder, in name order,
    # root's, with the same modes.
    top = f"velmora-export-{args.version}-linux-{args.arch}/"
    with tarfile.open(os.path.join(work, "again", tgz)) as archive:
        members = archive.getmembers()
        names = [m.name for m in members]
        check(names == sorted(names, key=lambda n: n.split("/")), "the .tar.gz is not in name order")
        expected = with_folders(INSTALLED, below=top)
        del expected[top]
        check(shown(archived(members)) == shown(expected),
              f"the .tar.gz holds {shown(archived(members))}, expected {shown(expected)}")
        check(all((m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root") for m in members),
              "the .tar.gz has other owners than root")
        archive.extractall(os.path.join(work, "tgz"))
    run_program(os.path.join(work, "tgz", top, "bin/velmora-export"))
    check_hardened(os.path.join(work, "tgz", top, "bin/velmora-export"))

    # cmake --install into a new prefix under each umask: the same files
    # and bytes, every folder it made 0755, the prefix too.
    contents = {}
    for umask in (0o022, 0o077):
        prefix = os.path.join(work, f"prefix-{umask:03o}")
        install(prefix, umask)
        tree = tree_below(prefix) | {"./": stat.S_IMODE(os.stat(prefix).st_mode)}
        expected = with_folders(INSTALLED) | {"./": 0o755}
        check(shown(tree) == shown(expected),
              f"under umask {umask:03o} --prefix installs {shown(tree)}, expected {shown(expected)}")
        contents[umask] = {path: open(os.path.join(prefix, path), "rb").read()
                           for path in INSTALLED if os.path.isfile(os.path.join(prefix, path))}
    check(contents[0o022] == contents[0o077], "the installed files' bytes depend on the umask")
    prefix = os.path.join(work, "prefix-022")
    run_program(os.path.join(prefix, "bin/velmora-export"))

    # A folder that was there keeps its mode; what the install makes below
    # it is 0755 all the same.
    kept = os.path.join(work, "kept")
    os.makedirs(os.path.join(kept, "share"))
    os.chmod(os.path.join(kept, "share"), 0o750)
    install(kept, 0o077)
    modes = tree_below(kept)
    check((modes.get("share/"), modes.get("share/man/")) == (0o750, 0o755),
          f"into a prefix whose share is 0750: share {modes.get('share/', 0):04o}, "
          f"share/man {modes.get('share/man/', 0):04o}")

    staged = os.path.join(work, "staged")
    install("/opt/velmora", 0o077, destdir=staged)
    expected = with_folders(INSTALLED, below="opt/velmora/")
    check(shown(tree_below(staged)) == shown(expected),
          f"DESTDIR installs {shown(tree_below(staged))}, expected {shown(expected)}")

    # zsh finds each completion where it is put: the deb's in a folder of
    # Debian's own fpath below /usr/share, the install's below /usr/local.
    if shutil.which("zsh"):
        for root, system, expected in (
                (os.path.join(usr, "share"), "/usr/share",
                 os.path.join(usr, "share/zsh/vendor-completions/_velmora-export")),
                (prefix, "/usr/local", os.path.join(prefix, "share/zsh/site-functions/_velmora-export"))):
            found = zsh_finds(root, system)
            check(found == expected, f"zsh finds the completion below {system} at {found}, "
                                     f"not at {expected}")
    else:
        skip("zsh's fpath", "zsh is not installed (Debian: zsh)")

print("pass" if not failures else f"fail: {len(failures)} checks")
sys.exit(1 if failures else 0)
