"""What the scripts that run velmora-export share: the program run natively
or, as the Windows build, through the Wine wrapper with Linux paths handed
over as Z:\\ paths; its document read strictly; its peak memory and the
bytes of OUTPUT - as they reach a pipe; and chains of folders deeper than
any path can name, made and removed through open folders.

The tests import it from this folder; bench/measure.py by its path in the
checkout, so the benchmark runs without a build of the tests.
"""
import json
import os
import resource
import shlex
import subprocess
import tempfile
import time

MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"  # Debian's package time


def windows_path(path):
    """A Linux path as a Windows program under Wine spells it: Z: is /."""
    return "Z:" + path.replace("/", "\\")


def run(argv, timeout=120, open_files=None, preexec=None, env=None):
    """Runs argv with nothing on standard input: its exit status, and its
    standard output and error as text (UTF-8, bad bytes replaced).
    open_files is the child's limit of open files; preexec runs in the
    child after it is set."""
    def child():
        if open_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        if preexec is not None:
            preexec()
    needed = open_files is not None or preexec is not None
    p = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, preexec_fn=child if needed else None, env=env)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Program:
    """The program under test: run as it is, or through runner (the Wine
    wrapper of the Windows build)."""

    def __init__(self, program, runner=None):
        self.program = program
        self.runner = runner

    @property
    def windows(self):
        return self.runner is not None

    def argv(self, *args):
        return ([self.runner] if self.runner else []) + [self.program] + list(args)

    def path(self, path):
        """A Linux path as the program takes it."""
        return windows_path(path) if self.windows else path

    def run(self, *args, **options):
        """run() on the program with these arguments."""
        return run(self.argv(*args), **options)


def load_document(text):
    """The document as nested dicts. ValueError when it is not JSON, or when
    an object holds a key twice (json.loads alone would keep the last)."""
    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key among %r" % keys[:5])
        return dict(items)
    return json.loads(text, object_pairs_hook=pairs)


def run_with_peak(argv, timeout, **options):
    """Runs argv under GNU time: the completed process and the program's peak
    resident set in bytes. Asking the kernel about a child of this process
    would count the Python interpreter it was forked from as well."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "peak")
        p = subprocess.run([GNU_TIME, "-f", "%M", "-o", report] + list(argv),
                           stdin=subprocess.DEVNULL, timeout=timeout, **options)
        with open(report) as f:
            # The last word: after a failed command, time writes its status first.
            peak = int(f.read().split()[-1]) * 1024
    return p, peak


def stream_arrivals(argv, env=None):
    """Runs argv with its standard output on a pipe that is read as the bytes
    come. Gives the bytes, the arrivals (seconds since the start, bytes so
    far: one a read) and the wall time up to the program's exit."""
    with tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errors, env=env)
        chunks, arrivals, got = [], [], 0
        with proc.stdout:
            while True:
                chunk = os.read(proc.stdout.fileno(), 1 << 16)  # a pipe's default capacity
                if not chunk:
                    break
                got += len(chunk)
                arrivals.append((time.monotonic() - start, got))
                chunks.append(chunk)
        status = proc.wait()
        wall = time.monotonic() - start
        if status != 0:
            errors.seek(0)
            said = errors.read().decode(errors="replace")[-500:]
            raise AssertionError(f"{shlex.join(argv)} ended with status {status}: {said}")
    return b"".join(chunks), arrivals, wall


def arrival_share(arrivals, wall, share):
    """When `share` of the bytes had come (0: the first read), as a share of
    the wall time."""
    if not arrivals:
        raise AssertionError("nothing came through the pipe")
    total = arrivals[-1][1]
    return next(t for t, got in arrivals if got >= share * total) / wall


def make_deep_chain(parent, name, levels):
    """parent/name/name/... levels deep, each made from the one above it
    while that is open: the deeper paths are longer than the system takes."""
    fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
    finally:
        os.close(fd)


def remove_tree(path):
    """Removes path and everything below it, however deep: down and back up
    through open folders (".." from each), one held at a time, so neither
    the length of a path nor the limit of open files stops it."""
    down = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW

    def subfolders(fd):
        """The folders in fd's folder; everything else there is removed."""
        found = []
        for entry in list(os.scandir(fd)):
            if entry.is_dir(follow_symlinks=False):
                found.append(entry.name)
            else:
                os.unlink(entry.name, dir_fd=fd)
        return found

    fd = os.open(path, down)
    try:
        names = []                # from path down to the folder fd holds
        pending = [subfolders(fd)]  # for each of them, the subfolders left
        while True:
            if pending[-1]:
                name = pending[-1].pop()
                child = os.open(name, down, dir_fd=fd)
                os.close(fd)
                fd = child
                names.append(name)
                pending.append(subfolders(fd))
                continue
            pending.pop()
            if not names:
                break
            parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir(names.pop(), dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(path)
