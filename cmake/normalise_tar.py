#!/usr/bin/env python3
"""normalise_tar.py ARCHIVE EPOCH: writes the .tar.gz ARCHIVE again so that
its bytes depend on the files it holds and EPOCH alone: the entries in name
order (a folder before what it holds), each dated EPOCH (seconds since
1970, UTC) and owned by root, with their modes; gzipped at level 9 with no
name and no time in the gzip header."""
import gzip
import io
import os
import sys
import tarfile

archive, epoch = sys.argv[1], int(sys.argv[2])

with tarfile.open(archive, "r:gz") as source:
    entries = []
    for info in source.getmembers():
        data = source.extractfile(info).read() if info.isfile() else None
        entries.append((info, data))
entries.sort(key=lambda entry: entry[0].name.rstrip("/").split("/"))

body = io.BytesIO()
with tarfile.open(fileobj=body, mode="w", format=tarfile.GNU_FORMAT) as target:
    for info, data in entries:
        info.mtime = epoch
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        info.pax_headers = {}
        target.addfile(info, io.BytesIO(data) if data is not None else None)

part = archive + ".part"
with open(part, "wb") as out:
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as packed:
        packed.write(body.getvalue())
os.replace(part, archive)
