#!/usr/bin/env python3
"""The Windows release as a user gets it: the package command makes
velmora-<version>-win32.zip, the same bytes when it is made again later or
with another SOURCE_DATE_EPOCH only in the entries' dates; its entries are
in name order, dated from the commit, without owners or Unix modes, and the
programs in it are stripped with no time stamp in their PE headers and a
checksum that matches; unpacked, it holds the two programs and two texts
with CR LF line ends, README.txt the Windows user's, in plain ASCII,
explaining every option and exit status the companion's help names and
showing the document the companion writes for its example tree; and the
companion runs from it under Wine and writes the document for a folder."""
import argparse
import array
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("--cpack", required=True)
parser.add_argument("--config", required=True, help="the build's CPackConfig.cmake")
parser.add_argument("--version", required=True)
parser.add_argument("--runner", required=True, help="runs a Windows program (wine-run.sh)")
parser.add_argument("--source", required=True, help="the source tree, for the commit's date")
args = parser.parse_args()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def make_package(folder, epoch=None):
    """Runs the package command into folder; the zip's bytes, or None."""
    environment = dict(os.environ)
    environment.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(epoch)
    made = subprocess.run([args.cpack, "--config", args.config, "-B", folder],
                          capture_output=True, text=True, env=environment)
    check(made.returncode == 0, f"cpack failed: {made.stdout}{made.stderr}")
    archive = os.path.join(folder, name + ".zip")
    if not os.path.isfile(archive):
        print("FAIL: no", archive, "among", sorted(os.listdir(folder)))
        return None
    return open(archive, "rb").read()


def commit_date():
    """The date the entries must carry: the commit's, in UTC."""
    git = shutil.which("git")
    shown = subprocess.run([git, "-C", args.source, "log", "-1", "--format=%ct"],
                           capture_output=True, text=True) if git else None
    epoch = int(shown.stdout) if shown and shown.returncode == 0 else 315532800
    return time.gmtime(epoch)[:5] + (time.gmtime(epoch)[5] // 2 * 2,)


def pe_header(program):
    """The COFF header's time stamp and symbol count, the optional header's
    checksum, and the checksum the file's bytes give, as the loader's
    image-checksum routine computes it (16-bit sums with the carries folded
    back in, the checksum field counted as zero, plus the file's length)."""
    data = open(program, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    _, _, stamp, _, symbols = struct.unpack_from("<HHIII", data, pe + 4)
    checksum_at = pe + 24 + 64
    stored = struct.unpack_from("<I", data, checksum_at)[0]
    words = bytearray(data)
    words[checksum_at:checksum_at + 4] = bytes(4)
    if len(words) % 2:
        words.append(0)
    total = sum(array.array("H", bytes(words)))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return {"stamp": stamp, "symbols": symbols, "checksum": stored,
            "computed": total + len(data)}


def imported_functions(program):
    """The names the program imports, by the DLL they come from (upper
    case), read from its import table."""
    data = open(program, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", data, pe + 6)
    optional = pe + 24
    import_rva = struct.unpack_from("<I", data, optional + 96 + 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<II4xI", data, table + 40 * i + 8) for i in range(sections)]

    def at(rva):
        for size, start, raw in spans:
            if start <= rva < start + max(size, 1):
                return rva - start + raw
        raise ValueError(f"{program}: RVA {rva:#x} in no section")

    def text(offset):
        return data[offset:data.index(b"\0", offset)].decode("ascii")

    imports = {}
    entry = at(import_rva)
    while True:
        lookup, _, _, name_rva, first = struct.unpack_from("<IIIII", data, entry)
        if name_rva == 0:
            break
        names = imports.setdefault(text(at(name_rva)).upper(), set())
        thunk = at(lookup or first)
        while True:
            value = struct.unpack_from("<I", data, thunk)[0]
            if value == 0:
                break
            if not value & 0x80000000:
                names.add(text(at(value) + 2))
            thunk += 4
        entry += 20
    return imports


name = f"velmora-{args.version}-win32"
programs = ("velmora.exe", "velmora-export.exe")

with tempfile.TemporaryDirectory() as work:
    first = make_package(os.path.join(work, "first"))
    if first is None:
        sys.exit(1)
    archive = os.path.join(work, "first", name + ".zip")
    # Later, past the two-second steps of a zip entry's time: nothing of
    # the time of the run may reach the zip.
    time.sleep(2.5)
    again = make_package(os.path.join(work, "again"))
    check(again == first, "a second package, made later, differs from the first")
    dated = make_package(os.path.join(work, "dated"), epoch=1700000000)

    with zipfile.ZipFile(archive) as package:
        infos = package.infolist()
        entries = [info.filename for info in infos]
        expected = [f"{name}/{file}" for file in
                    ("LICENSE.txt", "README.txt", "velmora-export.exe", "velmora.exe")]
        check(entries == expected, f"the package holds {entries}, expected {expected}")
        date = commit_date()
        for info in infos:
            check(info.date_time == date,
                  f"{info.filename}: dated {info.date_time}, expected the commit's {date}")
            check((info.create_system, info.external_attr, info.extra) == (0, 0x20, b""),
                  f"{info.filename}: made on system {info.create_system}, attributes "
                  f"{info.external_attr:#x}, extra fields {info.extra!r}")
        unpacked = os.path.join(work, "unpacked")
        package.extractall(unpacked)
    root = os.path.join(unpacked, name)

    if dated is not None:
        with zipfile.ZipFile(os.path.join(work, "dated", name + ".zip")) as package:
            dates = {info.date_time for info in package.infolist()}
            # 1700000000 is 2023-11-14 22:13:20 UTC.
            check(dates == {(2023, 11, 14, 22, 13, 20)},
                  f"with SOURCE_DATE_EPOCH the entries are dated {sorted(dates)}")
            contents = {info.filename: package.read(info) for info in package.infolist()}
        with zipfile.ZipFile(archive) as package:
            check(contents == {info.filename: package.read(info) for info in package.infolist()},
                  "SOURCE_DATE_EPOCH changed more than the dates")

    for program in programs:
        header = pe_header(os.path.join(root, program))
        check(header is not None, f"{program} is not a PE image")
        if header is None:
            continue
        check(header["stamp"] == 0, f"{program}: PE time stamp {header['stamp']}, expected none")
        check(header["symbols"] == 0, f"{program}: {header['symbols']} symbols, expected stripped")
        check(header["checksum"] == header["computed"],
              f"{program}: PE checksum {header['checksum']:#x}, the bytes give "
              f"{header['computed']:#x}")

    for text in ("README.txt", "LICENSE.txt"):
        path = os.path.join(root, text)
        if not os.path.isfile(path):
            continue
        data = open(path, "rb").read()
        lines = data.count(b"\n")
        crlf = data.count(b"\r\n")
        check(lines > 0 and crlf == lines and data.count(b"\r") == lines,
              f"{text}: {lines} line ends, {crlf} of them CR LF")
        check(data.endswith(b"\r\n"), f"{text} does not end with CR LF")
    readme = open(os.path.join(root, "README.txt"), "rb").read()
    check(all(byte < 128 for byte in readme), "README.txt is not plain ASCII")
    readme = readme.decode("ascii", "replace")
    check(readme.startswith(f"Velmora {args.version}\r\n"),
          f"README.txt does not begin with the version: {readme[:40]!r}")
    # The developers' matter stays in the repository's README; what a user
    # of the zip under Wine meets is the user's.
    for developers in ("apt-get", "scripts/", ".sh", "WINEPREFIX", "wineprefix", "Debian",
                       "cmake", "```", "](", "code unit", "UTF-16", "\\\\?\\"):
        check(developers not in readme, f"README.txt speaks of {developers!r}")
    # The least Windows: both programs import GetTickCount64, which came
    # with Vista.
    for program in programs:
        kernel = imported_functions(os.path.join(root, program)).get("KERNEL32.DLL", set())
        check("GetTickCount64" in kernel and "Windows Vista" in readme,
              f"{program} imports GetTickCount64: {'GetTickCount64' in kernel}; README.txt "
              f"names Windows Vista: {'Windows Vista' in readme}")
    # OUTPUT - streams the document while the tree is read, so a failure
    # there cannot mean that nothing was written.
    failed = re.search(r"^  1  (.*?)^  2  ", readme, re.MULTILINE | re.DOTALL)
    check(failed is not None and "Nothing was written" not in failed.group(1) and
          "OUTPUT -" in failed.group(1),
          f"README.txt's exit status 1 is not true for OUTPUT -: {failed and failed.group(1)!r}")
    # The status after Ctrl+C or a closed console: the system's
    # STATUS_CONTROL_C_EXIT, as a batch file's %ERRORLEVEL% shows it.
    control_c_exit = 0xC000013A
    check(f"0x{control_c_exit:08X}" in readme and str(control_c_exit - (1 << 32)) in readme,
          "README.txt does not give the status after Ctrl+C as 0xC000013A and -1073741510")

    companion = os.path.join(root, "velmora-export.exe")
    # Every option and exit status the companion's help names is explained.
    helped = subprocess.run([args.runner, companion, "--help"], capture_output=True, text=True)
    check(helped.returncode == 0, f"--help: exit {helped.returncode}, {helped.stderr!r}")
    # Each option line: "  -j, --jobs N", "      --all-unlisted", "  --".
    options = re.findall(r"^  (?:(-[A-Za-z]), |    )?(--[a-z-]*)", helped.stdout, re.MULTILINE)
    statuses = re.findall(r"^  ([0-9])  ", helped.stdout, re.MULTILINE)
    check(len(options) >= 2 and statuses, f"no options or exit statuses in {helped.stdout!r}")
    for short, option in options:
        # The same short form beside it, or none.
        spelled = f"{short}, {option}" if short else f"(?:    )?{option}"
        check(re.search(rf"^  {spelled}(?![a-z-])", readme, re.MULTILINE),
              f"README.txt does not explain {short + ', ' if short else ''}{option}")
    check(re.findall(r"^  ([0-9])  ", readme, re.MULTILINE) == statuses,
          f"README.txt's exit statuses differ from the help's {statuses}")
    # A message README.txt shows is the companion's own, quoted as it quotes.
    said = subprocess.run([args.runner, companion, "-e", "[a", windows_path(work), "-"],
                          capture_output=True, text=True)
    first = said.stderr.replace("\r\n", "\n").split("\n")[0]
    check(said.returncode == 2 and f"\r\n  {first}\r\n" in readme,
          f"README.txt does not show the message {first!r} (exit {said.returncode})")

    # The example document is the one the companion writes for that tree
    # (under Wine at a Z: path, with the sort that gives README's order).
    example = re.search(r"^  (\{\r\n  \"C:\\\\Projects\\\\\": .*?\r\n  \}\r\n)", readme,
                        re.MULTILINE | re.DOTALL)
    check(example is not None, "README.txt has no example document for C:\\Projects")
    projects = os.path.join(work, "Projects")
    for folder in ("Alpha/Docs", "Alpha/src", "Beta", "Caf\u00e9"):
        os.makedirs(os.path.join(projects, folder))
    open(os.path.join(projects, "notes.txt"), "w").write("notes\n")
    output = os.path.join(work, "projects.json")
    ran = subprocess.run([args.runner, companion, "--sort", windows_path(projects),
                          windows_path(output)], capture_output=True, text=True)
    check(ran.returncode == 0, f"the companion exited {ran.returncode}: {ran.stderr!r}")
    if example and os.path.isfile(output):
        written = open(output, "rb").read().decode("ascii", "replace")
        key = (windows_path(projects) + "\\").replace("\\", "\\\\")
        shown = example.group(1).replace("\r\n  ", "\r\n")
        check(written.replace(key, "C:\\\\Projects\\\\", 1) == shown,
              f"README.txt shows {shown!r}, the companion writes {written!r}")

    license_text = open(os.path.join(root, "LICENSE.txt"), "rb").read()
    check(license_text.startswith(b"MIT License\r\n") and
          b"Copyright (c) 2026 the Velmora authors\r\n" in license_text,
          "LICENSE.txt is not the MIT licence of the Velmora authors")

    shown = subprocess.run([args.runner, companion, "--version"], capture_output=True, text=True)
    check(shown.returncode == 0 and shown.stdout.strip() == f"velmora-export {args.version}",
          f"--version: exit {shown.returncode}, {shown.stdout!r} {shown.stderr!r}")

    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "Alpha", "Docs"))
    output = os.path.join(work, "tree.json")
    ran = subprocess.run([args.runner, companion, windows_path(tree), windows_path(output)],
                         capture_output=True, text=True)
    check(ran.returncode == 0, f"the companion exited {ran.returncode}: {ran.stderr!r}")
    key = (windows_path(tree) + "\\").replace("\\", "\\\\")
    expected_document = ('{\r\n"' + key + '": {"Alpha" : {"Docs" : {}}}\r\n}\r\n').encode()
    written = open(output, "rb").read() if os.path.isfile(output) else b""
    check(written == expected_document, f"document {written!r}, expected {expected_document!r}")

print("pass" if not failures else f"fail: {len(failures)} checks")
sys.exit(1 if failures else 0)
