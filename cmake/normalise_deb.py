#!/usr/bin/env python3
"""normalise_deb.py PACKAGE: gives each member of the .deb PACKAGE (an ar
archive: debian-binary, control.tar.gz, data.tar.*) the mode 0644 in its
header, as dpkg-deb writes them. CPack copies the modes of the files it
wrote them from, which the umask of the run made (0600 under umask 077);
nothing else in the package depends on it. The members' bytes, names,
dates and owners are kept."""
import os
import sys

package = sys.argv[1]
data = bytearray(open(package, "rb").read())
if data[:8] != b"!<arch>\n":
    sys.exit(f"{package}: not an ar archive")

at = 8
while at < len(data):
    header = data[at:at + 60]
    if len(header) != 60 or header[58:60] != b"`\n":
        sys.exit(f"{package}: a member header at byte {at} is cut short or malformed")
    data[at + 40:at + 48] = b"100644".ljust(8)
    size = int(header[48:58])
    at += 60 + size + (size & 1)

part = package + ".part"
with open(part, "wb") as out:
    out.write(data)
os.replace(part, package)
