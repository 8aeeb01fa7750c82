#!/usr/bin/env python3
"""normalise_zip.py ARCHIVE EPOCH: writes ARCHIVE again so that its bytes
depend on the files it holds and EPOCH alone: the entries in name order,
each dated EPOCH (seconds since 1970, UTC), deflated at level 9, with the
MS-DOS archive attribute and no extra fields (no owner, Unix mode or times
of the build). Folder entries are left out; unpacking makes the folders."""
import os
import sys
import time
import zipfile

# A zip entry's date cannot be earlier than 1980-01-01 00:00:00.
EARLIEST = 315532800
ARCHIVE_ATTRIBUTE = 0x20

archive, epoch = sys.argv[1], int(sys.argv[2])
date_time = time.gmtime(max(epoch, EARLIEST))[:6]

with zipfile.ZipFile(archive) as source:
    files = sorted((info.filename, source.read(info))
                   for info in source.infolist() if not info.is_dir())

part = archive + ".part"
with zipfile.ZipFile(part, "w") as target:
    for name, data in files:
        info = zipfile.ZipInfo(name, date_time)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = ARCHIVE_ATTRIBUTE
        target.writestr(info, data, compresslevel=9)
os.replace(part, archive)
