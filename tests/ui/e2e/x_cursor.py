#!/usr/bin/env python3
"""x_cursor.py --once OUT | --watch LOG STOP: the mouse pointer's image as
the X server shows it (XFixes), which is what a user of a Wine program sees:
one line of its size, hot spot and a digest of its pixels. --once writes the
current image to OUT; --watch appends a line to LOG for every change, about
every 10 ms, until the file STOP exists. When the X libraries or the display
cannot be had, the line written is "unavailable: REASON" and the exit
status 1."""
import ctypes
import ctypes.util
import hashlib
import os
import sys
import time


class CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def write(path, line):
    with open(path, "a") as out:
        out.write(line + "\n")


def open_cursor_reader():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes") or "libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise OSError(f"cannot open the display {os.environ.get('DISPLAY')!r}")

    def read():
        image = xfixes.XFixesGetCursorImage(display)
        if not image:
            raise OSError("XFixesGetCursorImage gave nothing")
        cursor = image.contents
        # Each pixel is 32 bits of ARGB in an unsigned long.
        pixels = b"".join((cursor.pixels[i] & 0xFFFFFFFF).to_bytes(4, "little")
                          for i in range(cursor.width * cursor.height))
        line = (f"{cursor.width}x{cursor.height} hot {cursor.xhot},{cursor.yhot} "
                f"{hashlib.sha1(pixels).hexdigest()[:16]}")
        x11.XFree(image)
        return line
    return read


def main():
    mode, out = sys.argv[1], sys.argv[2]
    try:
        read = open_cursor_reader()
        first = read()
    except OSError as error:
        write(out, f"unavailable: {error}")
        return 1
    if mode == "--once":
        write(out, first)
        return 0
    stop = sys.argv[3]
    last = first
    write(out, first)
    while not os.path.exists(stop):
        time.sleep(0.01)
        try:
            now = read()
        except OSError as error:
            write(out, f"unavailable: {error}")
            return 1
        if now != last:
            write(out, now)
            last = now
    return 0


sys.exit(main())
