#!/usr/bin/env python3
"""The Windows release as a user gets it: the package command makes
velmora-<version>-win32.zip; unpacked, it holds the two programs and two
texts with CR LF line ends, and the companion runs from it under Wine and
writes the document for a folder."""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("--cpack", required=True)
parser.add_argument("--config", required=True, help="the build's CPackConfig.cmake")
parser.add_argument("--version", required=True)
parser.add_argument("--runner", required=True, help="runs a Windows program (wine-run.sh)")
args = parser.parse_args()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


with tempfile.TemporaryDirectory() as work:
    made = subprocess.run([args.cpack, "--config", args.config, "-B", work],
                          capture_output=True, text=True)
    check(made.returncode == 0, f"cpack failed: {made.stdout}{made.stderr}")
    name = f"velmora-{args.version}-win32"
    archive = os.path.join(work, name + ".zip")
    if not os.path.isfile(archive):
        print("FAIL: no", archive, "among", sorted(os.listdir(work)))
        sys.exit(1)

    with zipfile.ZipFile(archive) as package:
        entries = sorted(info.filename for info in package.infolist() if not info.is_dir())
        expected = sorted(f"{name}/{file}" for file in
                          ("velmora.exe", "velmora-export.exe", "README.txt", "LICENSE.txt"))
        check(entries == expected, f"the package holds {entries}, expected {expected}")
        unpacked = os.path.join(work, "unpacked")
        package.extractall(unpacked)
    root = os.path.join(unpacked, name)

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
    license_text = open(os.path.join(root, "LICENSE.txt"), "rb").read()
    check(license_text.startswith(b"MIT License\r\n") and
          b"Copyright (c) 2026 the Velmora authors\r\n" in license_text,
          "LICENSE.txt is not the MIT licence of the Velmora authors")

    companion = os.path.join(root, "velmora-export.exe")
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
