#!/usr/bin/env python3
"""Times velmora-export against the floor walker and common tools with
hyperfine, and checks velmora-export's output.

Scenarios, each timing every contender side by side under hyperfine:
- the balanced and the skewed synthetic tree of each size, and a real folder
  (/usr by default, links followed): the floor, velmora-export with --jobs 1,
  with no --jobs (the default), with each count of --jobs asked for, and the
  peers that are installed;
- the same two shapes, smaller, on a slowed file system (delay_shim.cpp
  loaded with LD_PRELOAD) at each delay asked for: the floor and
  velmora-export's jobs, up to far more threads than processors;
- with --sshfs MOUNT (as with-sshfs.sh runs it): a balanced tree read through
  sshfs from an sshd on the loopback, velmora-export's jobs beside find and
  fdfind;
- cold (with --cold-folders, as root): a balanced tree on an ext4 image on a
  loop device with direct I/O, mounted again before every run so that
  nothing of it is cached: the floor, the threaded floor, velmora-export
  -P and its default, and fdfind;
- peak memory (/usr/bin/time -v) of --jobs 1 and the default jobs on
  balanced trees without files, one ten times the other, and on the larger
  one the streaming probe: how soon the bytes of OUTPUT - reach a pipe;
- with --wine EXE: velmora-export.exe under Wine (run inside
  scripts/with-wine.sh) with each --jobs on a balanced tree.

Each scenario runs in rounds, one hyperfine run of every contender per round,
the order rotating from round to round. Medians of wall time and of CPU time
(user + system, all threads) are reported, each also as a ratio to the
floor's median in the same scenario, and the fastest run of each beside the
floor's, which a busy machine disturbs least.
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The helpers the tests share, from the checkout: no build of the tests is needed.
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "support")]
import make_tree  # noqa: E402
from companion import (MIB, arrival_share, load_document, stream_arrivals,  # noqa: E402
                       windows_path)

SKIPPED = 77  # ctest's skip code: the smoke test cannot run without hyperfine

# Targets for velmora-export.
MAX_DEFAULT_RATIO = 0.15   # default jobs against the floor, both shapes
DEFAULT_RATIO_CORES = 10   # ... on a machine with at least this many cores
MAX_OWN_TABLES_RATIO = 1.3  # default jobs against the threaded floor in own tables, balanced
MAX_NO_FOLLOW_WARM = 0.7   # -P against the threaded floor in own tables, balanced
MAX_NO_FOLLOW_COLD = 0.25  # -P against fdfind, cold
MAX_SERIAL_RATIO = 1.05    # --jobs 1 against the floor, balanced tree
MAX_LATENCY_RATIO = 0.05   # default jobs against --jobs 1 on the slowed file system
LATENCY_TARGET_US = 2000   # ... at this delay
MAX_HALF_ARRIVED = 0.60    # half of the bytes of OUTPUT - out by this share of the run
MAX_PEAK = 16 * MIB        # peak memory on the largest memory tree, any jobs
MAX_PEAK_SERIAL = 3.5 * MIB  # ... with --jobs 1 (3.3 MiB before the own tables)
MAX_PEAK_DEFAULT = 5.5 * MIB  # ... with the default jobs (about 5 MiB before)
SAME_PEAK_SLACK = 1 * MIB  # "the same peak" on a tree ten times smaller: three runs of
                           # one command spread by up to 1 MiB here

PEERS = ("find", "python", "fdfind")


class Contender:
    """One command of a hyperfine run. argv holds {folder} and {out}; output
    is the file name it writes, if any; velmora marks velmora-export's own
    runs, whose outputs are checked and compared, also a program of --also,
    whose output is checked."""

    def __init__(self, name, argv, output=None, velmora=False, serial=False, also=False):
        self.name = name
        self.argv = argv
        self.output = output
        self.velmora = velmora
        self.serial = serial  # one thread, so the slowed calls add up
        self.also = also

    def command(self, folder, outdir, prefix=(), out=None):
        if out is None:
            out = os.path.join(outdir, self.output) if self.output else os.devnull
        return list(prefix) + [a.format(folder=folder, out=out) for a in self.argv]

    def out_path(self, outdir):
        return os.path.join(outdir, self.output) if self.output else None


def slug(text):
    return "".join(c if c.isalnum() else "-" for c in text).strip("-")


def velmora_contenders(exporter, jobs, prefix="velmora-export"):
    """--jobs 1, the default, then each other count asked for."""
    found = [Contender(f"{prefix} --jobs 1", [exporter, "--jobs", "1", "{folder}", "{out}"],
                       "velmora-j1.json", velmora=True, serial=True),
             Contender(f"{prefix} (default)", [exporter, "{folder}", "{out}"],
                       "velmora-default.json", velmora=True)]
    for n in jobs:
        if n != 1:
            found.append(Contender(f"{prefix} --jobs {n}",
                                   [exporter, "--jobs", str(n), "{folder}", "{out}"],
                                   f"velmora-j{n}.json", velmora=True))
    return found


NO_FOLLOW = "velmora-export -P"
THREADS_FLOOR = "floor, threads (one table)"
OWN_FLOOR = "floor, threads (own tables)"


def threaded_floors(args):
    """The floor with one thread per folder two levels down (100 on the
    balanced tree of five levels), in the process's one descriptor table
    and each in a table of its own."""
    return [Contender(THREADS_FLOOR, [args.floor, "--threads-at", "2", "{folder}"]),
            Contender(OWN_FLOOR, [args.floor, "--threads-at", "2", "--own-tables", "{folder}"])]


def no_follow_contender(exporter):
    return Contender(NO_FOLLOW, [exporter, "-P", "{folder}", "{out}"], "velmora-P.json",
                     velmora=True)


def also_contenders(args):
    """The programs of --also, each taking velmora-export's arguments."""
    return [Contender(name, [program, "{folder}", "{out}"], f"also-{i}.json", also=True)
            for i, (name, program) in enumerate(args.also)]


def peer_contenders(args, wanted=PEERS):
    python = args.python
    found = [
        ("find", Contender("find -type d", ["find", "{folder}", "-type", "d"])),
        ("python", Contender("python scandir + json.dump",
                             [python, os.path.join(HERE, "scandir_export.py"), "{folder}",
                              "{out}"], "python.json")),
        ("fdfind", Contender("fdfind -t d", ["fdfind", "-t", "d", ".", "{folder}"])),
    ]
    kept = []
    for key, c in found:
        if key in args.skip or key not in wanted:
            continue
        if shutil.which(c.argv[0]) is None:
            print(f"measure: leaving out {c.name}: {c.argv[0]} is not installed", file=sys.stderr)
            continue
        kept.append(c)
    return kept


def hyperfine(args, named_commands, json_path, runs, warmup, prepare=None):
    """Runs the commands side by side with hyperfine; gives, by name,
    (median wall s, median CPU s, fastest wall s). hyperfine times all runs of one command
    before it starts the next, so a slow phase of the machine would fall on
    one command alone: instead each round is one hyperfine run of every
    command once, and the order rotates from round to round. The first
    round warms up."""
    walls = {name: [] for name, _ in named_commands}
    cpus = {name: [] for name, _ in named_commands}
    rounds = []
    for r in range(runs):
        k = r % len(named_commands)
        argv = [args.hyperfine, "-N", "--style", "basic", "--runs", "1",
                "--warmup", str(warmup if r == 0 else 0), "--export-json", json_path]
        if prepare:
            argv += ["--prepare", prepare]
        for name, command in named_commands[k:] + named_commands[:k]:
            argv += ["-n", name, shlex.join(command)]
        # hyperfine's report goes to stderr, beside this script's progress.
        subprocess.run(argv, check=True, stdout=sys.stderr)
        with open(json_path) as f:
            results = json.load(f)["results"]
        rounds.append(results)
        for res in results:
            walls[res["command"]] += res["times"]
            cpus[res["command"]].append(res["user"] + res["system"])
    with open(json_path, "w") as f:
        json.dump({"rounds": rounds}, f, indent=1)
    return {n: (statistics.median(walls[n]), statistics.median(cpus[n]), min(walls[n]))
            for n in walls}


def folder_names(folder, follow):
    """The relative paths of every folder below folder, as an exporter that
    follows links writes them: a link to a folder is listed with its target's
    subfolders, a link back to a folder on its own path is listed empty, and
    entries that lead to no folder are left out."""
    names = set()
    root = os.stat(folder)
    pending = [(folder, "", ((root.st_dev, root.st_ino),))]
    while pending:
        path, prefix, ancestors = pending.pop()
        try:
            entries = list(os.scandir(path))
        except OSError:
            continue
        for e in entries:
            try:
                if not e.is_dir(follow_symlinks=follow):
                    continue
                st = os.stat(e.path) if e.is_symlink() else e.stat(follow_symlinks=False)
            except OSError:
                continue
            name = prefix + os.fsdecode(e.name)
            names.add(name)
            identity = (st.st_dev, st.st_ino)
            if identity not in ancestors:
                pending.append((e.path, name + "/", ancestors + (identity,)))
    return names


def check_export(path, key, expected):
    """Fails unless the file is the exporter's three plain-ASCII CR LF lines,
    one member named key, holding exactly the expected folder paths."""
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if any(b > 127 for b in data):
        problems.append("bytes above 127")
    lines = data.split(b"\r\n")
    if len(lines) != 4 or lines[3] != b"" or lines[0] != b"{" or lines[2] != b"}":
        problems.append("not three CR LF lines of the form {, body, }")

    try:
        doc = load_document(data.decode("ascii", errors="replace"))
    except ValueError as e:
        raise AssertionError(f"{path} is not a JSON document of unique keys: {e}")
    if not isinstance(doc, dict) or len(doc) != 1:
        raise AssertionError(f"{path}: the document must have one member")
    (got_key, tree), = doc.items()
    if got_key != key:
        problems.append(f"root key {got_key!r}, expected {key!r}")

    exported = set()
    pending = [("", tree)]
    while pending:
        prefix, node = pending.pop()
        if not isinstance(node, dict):
            problems.append(f"{prefix!r} is not an object")
            continue
        for name, sub in node.items():
            exported.add(prefix + name)
            pending.append((prefix + name + "/", sub))
    missing = sorted(expected - exported)
    extra = sorted(exported - expected)
    if missing:
        problems.append(f"{len(missing)} folders missing, first {missing[:3]}")
    if extra:
        problems.append(f"{len(extra)} names that are no folders, first {extra[:3]}")
    if problems:
        raise AssertionError(f"{path}: " + "; ".join(problems))


def check_outputs(cs, outdir, key, expected):
    """Every velmora-export output holds the tree, and every one of them is
    byte for byte the --jobs 1 output; so does each output of --also."""
    mine = [c for c in cs if c.velmora]
    reference = mine[0].out_path(outdir)
    check_export(reference, key, expected)
    with open(reference, "rb") as f:
        want = f.read()
    for c in mine[1:]:
        with open(c.out_path(outdir), "rb") as f:
            if f.read() != want:
                raise AssertionError(f"{c.name}: output differs from {mine[0].name}'s")
    for c in cs:
        if c.also:
            check_export(c.out_path(outdir), key, expected)


def fmt_bytes(n):
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1024 * 1024):.1f} MiB"


class Scenario:
    """One hyperfine run: a tree, its contenders, and what they measured."""

    def __init__(self, key, title, folder, count, contenders):
        self.key = key            # short name: balanced, skewed, usr, ...
        self.title = title
        self.folder = folder
        self.count = count        # folders below the root
        self.contenders = contenders
        self.results = {}         # name -> (median wall, median cpu, fastest wall)
        self.delays = {}          # name -> (opens, getdents) on a slowed file system
        self.server_cpu = {}      # name -> CPU s of the wineserver in one run
        self.delay_us = None      # the wait a call on a slowed file system

    def ratio(self, name, to="floor"):
        return self.results[name][0] / self.results[to][0]


def run_tree(args, key, title, folder, follow, jobs, prefix=(), peers=PEERS, floor=True,
             expected=None, threads=False):
    """One scenario on folder; expected, the folders an export must hold, is
    read from folder itself unless given. threads: the threaded floors and
    velmora-export -P besides (a tree without links, where -P writes the same
    bytes)."""
    outdir = os.path.join(args.out, slug(os.path.basename(folder.rstrip("/")) + "-" + key))
    os.makedirs(outdir, exist_ok=True)
    cs = [Contender("floor", [args.floor] + (["--follow"] if follow else []) + ["{folder}"],
                    serial=True)] if floor else []
    if threads:
        cs += threaded_floors(args)
    cs += velmora_contenders(args.exporter, jobs)
    if threads:
        cs.append(no_follow_contender(args.exporter))
    cs += peer_contenders(args, peers) + also_contenders(args)
    if expected is None:
        expected = folder_names(folder, follow)
    s = Scenario(key, title, folder, len(expected), cs)
    print(f"measure: {title}: {s.count:,} folders, {len(cs)} contenders", file=sys.stderr)
    s.results = hyperfine(args, [(c.name, c.command(folder, outdir, prefix)) for c in cs],
                          os.path.join(outdir, "hyperfine.json"), args.runs, args.warmup)
    check_outputs(cs, outdir, folder if folder.endswith("/") else folder + "/", expected)
    return s, outdir


def run_latency(args, shape, folders, delay_us):
    """The floor and velmora-export's jobs on a slowed file system; each
    contender then runs once more, untimed, to count the calls delayed. The
    peers list with glibc's readdir, which the shim cannot slow."""
    folder = make_tree.ensure(args.dir, args.fanout, folders, shape)
    delay = ["env", f"LD_PRELOAD={args.shim}", f"VELMORA_BENCH_DELAY_US={delay_us}"]
    title = f"{shape}, {delay_us} us a call"
    s, outdir = run_tree(args, f"latency-{shape}-{delay_us}us", title, folder, False,
                         args.latency_jobs, delay, peers=())
    s.delay_us = delay_us
    for c in s.contenders:
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "report")
            env = dict(os.environ, LD_PRELOAD=args.shim, VELMORA_BENCH_DELAY_US="0",
                       VELMORA_BENCH_DELAY_REPORT=report)
            subprocess.run(c.command(folder, outdir), env=env, check=True,
                           stdout=subprocess.DEVNULL)
            with open(report) as f:
                words = f.read().split()
        s.delays[c.name] = (int(words[1]), int(words[3]))
    # The delays must be there: a serial walk waits once per open and per read.
    for c in s.contenders:
        opens, reads = s.delays[c.name]
        if opens < s.count + 1 or reads < s.count + 1:
            raise AssertionError(f"{c.name}: {opens} opens and {reads} reads delayed for "
                                 f"{s.count + 1} folders: the shim missed some")
        least = (opens + reads) * delay_us * 1e-6
        if c.serial and s.results[c.name][0] < least:
            raise AssertionError(f"{c.name}: {s.results[c.name][0]:.3f} s, less than the "
                                 f"{least:.3f} s its delays add up to")
    return s


def cold_unavailable():
    """Why the cold scenario cannot run here, or None."""
    if os.geteuid() != 0:
        return "it mounts an image, which needs root"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount", "blockdev"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def sh(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True).stdout.strip()


def make_cold_image(args, image, mount, folders):
    """An ext4 image holding the balanced tree, made once."""
    if os.path.exists(image + ".done"):
        return
    # A 4 KiB block a folder and three inodes a folder, with room to spare.
    size_mib = 64 + folders * 6 // 1024
    with open(image, "wb") as f:
        f.truncate(size_mib * MIB)
    sh("mkfs.ext4", "-q", "-F", "-N", str(folders * 5 + 1000), image)
    sh("mount", "-o", "loop", image, mount)
    try:
        make_tree.ensure(mount, args.fanout, folders, "balanced")
    finally:
        sh("umount", mount)
    open(image + ".done", "w").close()


def run_cold(args):
    """The balanced tree cold: on an ext4 image behind a loop device with
    direct I/O (so the image's own file is not cached either), unmounted,
    its device's buffers dropped and mounted again before every run. Each
    contender then runs once more, untimed, to count the device's reads."""
    why = cold_unavailable()
    if why:
        print(f"measure: cold: skipped: {why}", file=sys.stderr)
        return None
    n = args.cold_folders
    image = os.path.join(args.dir, f"cold-ext4-f{args.fanout}-n{n}.img")
    mount = os.path.join(args.dir, "cold-mount")
    os.makedirs(mount, exist_ok=True)
    make_cold_image(args, image, mount, n)
    loop = sh("losetup", "--find", "--show", "--direct-io=on", "--read-only", image)
    remount = (f"umount {shlex.quote(mount)} 2>/dev/null; blockdev --flushbufs {loop} && "
               f"mount -o ro {loop} {shlex.quote(mount)}")
    try:
        sh("sh", "-c", remount)
        folder = os.path.join(mount, make_tree.tree_name("balanced", args.fanout, n))
        outdir = os.path.join(args.out, f"cold-{n}")
        os.makedirs(outdir, exist_ok=True)
        cs = [Contender("floor", [args.floor, "{folder}"], serial=True), threaded_floors(args)[1],
              Contender("floor, threads (own tables), leaves unopened",
                        [args.floor, "--no-leaves", "--threads-at", "2", "--own-tables",
                         "{folder}"]),
              no_follow_contender(args.exporter),
              Contender(DEFAULT, [args.exporter, "{folder}", "{out}"], "velmora-default.json",
                        velmora=True)]
        cs += peer_contenders(args, ("fdfind",)) + also_contenders(args)
        s = Scenario("cold", "balanced, cold (ext4 image, direct I/O, mounted again each run)",
                     folder, n, cs)
        print(f"measure: {s.title}: {n:,} folders, {len(cs)} contenders", file=sys.stderr)
        s.results = hyperfine(args, [(c.name, c.command(folder, outdir)) for c in cs],
                              os.path.join(outdir, "hyperfine.json"), args.runs, 0,
                              prepare=f"sh -c {shlex.quote(remount)}")
        stat = f"/sys/block/{os.path.basename(loop)}/stat"
        for c in cs:
            sh("sh", "-c", remount)
            with open(stat) as f:
                before = int(f.read().split()[0])
            subprocess.run(c.command(folder, outdir), check=True, stdout=subprocess.DEVNULL)
            with open(stat) as f:
                s.delays[c.name] = (int(f.read().split()[0]) - before, 0)
        check_outputs(cs, outdir, folder + "/", folder_names(folder, False))
        return s
    finally:
        subprocess.run(["umount", mount], capture_output=True)
        subprocess.run(["losetup", "-d", loop], capture_output=True)


def cold_table(s):
    out = scenario_table(s)
    out.insert(-1, "")
    out.insert(-1, "Reads of the device in one more run of each, cold: " + ", ".join(
        f"{c.name} {s.delays[c.name][0]:,}" for c in s.contenders) + ".")
    return out


def exporters(args):
    """velmora-export with --jobs 1 and the default jobs, then the programs
    of --also."""
    return velmora_contenders(args.exporter, []) + also_contenders(args)


def max_rss_bytes(report):
    """The peak resident memory in a report of GNU time -v (which gives KiB)."""
    for line in report.splitlines():
        # Split at the first ": ", so a command line quoting the phrase
        # ("Command being timed: ...") is not taken for it.
        field, _, value = line.strip().partition(": ")
        if field == "Maximum resident set size (kbytes)":
            return int(value) * 1024
    raise AssertionError("no peak memory in the report of /usr/bin/time -v:\n" + report)


class Memory:
    """The peak memory runs on one tree."""

    def __init__(self, folders, folder, outdir, size, peaks):
        self.folders = folders
        self.folder = folder
        self.outdir = outdir
        self.size = size          # bytes of the document
        self.peaks = peaks        # name -> peak bytes of each run


def run_memory(args, folders):
    """Peak resident memory of each exporter as /usr/bin/time -v reports it,
    on a balanced tree of --memory-files files a folder, the runs of the
    exporters interleaved; the outputs are checked as in every scenario."""
    folder = make_tree.ensure(args.dir, args.fanout, folders, "balanced", args.memory_files)
    outdir = os.path.join(args.out, f"memory-{folders}")
    os.makedirs(outdir, exist_ok=True)
    cs = exporters(args)
    peaks = {c.name: [] for c in cs}
    print(f"measure: peak memory, {folders:,} folders, {args.memory_runs} runs", file=sys.stderr)
    for _ in range(args.memory_runs):
        for c in cs:
            with tempfile.NamedTemporaryFile("r") as report:
                subprocess.run(["/usr/bin/time", "-v", "-o", report.name, "--"]
                               + c.command(folder, outdir), check=True)
                peaks[c.name].append(max_rss_bytes(report.read()))
    check_outputs(cs, outdir, folder + "/", folder_names(folder, False))
    return Memory(folders, folder, outdir, os.path.getsize(cs[0].out_path(outdir)), peaks)


def run_stream(args, m):
    """Each exporter writing OUTPUT - into a pipe read as the bytes come, on
    the tree of the memory runs m, runs interleaved: the medians of its wall
    time and of when its first byte and half of its bytes came, as shares of
    that time, and the latest that half came in any run (the bound is to
    hold every time). The bytes must be those of the document it wrote to a
    file."""
    cs = exporters(args)
    rows = {c.name: [] for c in cs}
    print(f"measure: streaming, {m.folders:,} folders, {args.memory_runs} runs", file=sys.stderr)
    for _ in range(args.memory_runs):
        for c in cs:
            data, arrivals, wall = stream_arrivals(c.command(m.folder, m.outdir, out="-"))
            with open(c.out_path(m.outdir), "rb") as f:
                if data != f.read():
                    raise AssertionError(f"{c.name}: the bytes of OUTPUT - are not the document "
                                         "it writes to a file")
            rows[c.name].append((wall, arrival_share(arrivals, wall, 0),
                                 arrival_share(arrivals, wall, 0.5)))
    return m.folders, {n: tuple(map(statistics.median, zip(*r))) + (max(h for _, _, h in r),)
                       for n, r in rows.items()}


def run_sshfs(args):
    """A balanced tree read through the sshfs mount of --dir that
    with-sshfs.sh made: velmora-export's jobs beside find and fdfind. The
    outputs must hold the folders of the same tree on the local disk."""
    local = make_tree.ensure(args.dir, args.fanout, args.sshfs_folders, "balanced")
    remote = os.path.join(args.sshfs, os.path.relpath(local, args.dir))
    s, _ = run_tree(args, "sshfs", "balanced over sshfs", remote, False, args.latency_jobs,
                    peers=("find", "fdfind"), floor=False, expected=folder_names(local, False))
    return s


def run_wine(args):
    """velmora-export.exe under Wine with each --jobs on a balanced tree,
    beside the time Wine takes to start it on an empty folder and the
    native floor."""
    folder = make_tree.ensure(args.dir, args.fanout, args.wine_folders, "balanced")
    empty = make_tree.ensure(args.dir, args.fanout, 0, "balanced")
    outdir = os.path.join(args.out, f"wine-{args.wine_folders}")
    os.makedirs(outdir, exist_ok=True)
    wine = shutil.which("wine")
    if wine is None:
        sys.exit("measure: wine is not installed")
    exe = os.path.abspath(args.wine)
    cs = [Contender("floor (native)", [args.floor, "{folder}"], serial=True),
          Contender("start-up (empty folder)", [exe, windows_path(empty), "{out}"], "empty.json")]
    cs += velmora_contenders(exe, args.wine_jobs, prefix="velmora-export.exe")

    def command(c):
        if c.argv[0] == args.floor:
            return c.command(folder, outdir)
        out = windows_path(os.path.join(outdir, c.output))
        return [wine] + [a.format(folder=windows_path(folder), out=out) for a in c.argv]

    s = Scenario("wine", "Wine, balanced", folder, args.wine_folders, cs)
    s.results = hyperfine(args, [(c.name, command(c)) for c in cs],
                          os.path.join(outdir, "hyperfine.json"), args.runs, args.warmup)
    check_outputs(cs, outdir, windows_path(folder) + "\\", folder_names(folder, False))
    # The wineserver answers every program of the session, one request at a
    # time, and its CPU time is no child's: taken from it around one more,
    # untimed run of each contender.
    server = wineserver_pid()
    if server is not None:
        for c in cs[1:]:
            before = cpu_seconds(server)
            subprocess.run(command(c), check=True, stdout=subprocess.DEVNULL)
            s.server_cpu[c.name] = cpu_seconds(server) - before
    return s


def wineserver_pid():
    """The wineserver of this session's prefix, if it can be found."""
    prefix = os.environ.get("WINEPREFIX", "").encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm", "rb") as f:
                if not f.read().startswith(b"wineserver"):  # wineserver64 too
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"WINEPREFIX=" + prefix in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def cpu_seconds(pid):
    """User and system time of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scenario_table(s, reference="floor", label="floor"):
    out = [f"{s.title} ({s.count:,} folders below the root):", "",
           f"| contender | wall (median) | x {label} | CPU (median) | x {label} | "
           f"fastest run | x {label} |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    if s.server_cpu:
        out[-2] += " wineserver CPU (one run) |"
        out[-1] += "---:|"
    ref_wall, ref_cpu, ref_fastest = s.results[reference]
    for c in s.contenders:
        wall, cpu, fastest = s.results[c.name]
        cpu_ratio = f"{cpu / ref_cpu:.2f}" if ref_cpu > 0 else "-"
        row = (f"| {c.name} | {wall:.3f} s | {wall / ref_wall:.2f} | {cpu:.3f} s | {cpu_ratio} | "
               f"{fastest:.3f} s | {fastest / ref_fastest:.2f} |")
        if s.server_cpu:
            row += f" {s.server_cpu[c.name]:.3f} s |" if c.name in s.server_cpu else " - |"
        out.append(row)
    out.append("")
    return out


def summary_table(scenarios, jobs):
    """The ratios to the floor at a glance, one line per tree."""
    wide = [n for n in jobs if n != 1]
    wide = [max(wide, key=lambda n: (n == 10, n))] if wide else []
    names = ["velmora-export --jobs 1"] + [f"velmora-export --jobs {n}" for n in wide] + \
            ["velmora-export (default)"]
    heads = ["`--jobs 1`"] + [f"`--jobs {n}`" for n in wide] + ["default"]
    out = ["Median wall time as a ratio to the floor's in the same run:", "",
           "| tree | floor | " + " | ".join(heads) + " |",
           "|---|---:|" + "---:|" * len(heads)]
    for s in scenarios:
        cells = [f"{s.ratio(n):.2f}x" for n in names]
        out.append(f"| {s.title}, {s.count:,} folders | "
                   f"{s.results['floor'][0]:.3f} s | " + " | ".join(cells) + " |")
    out.append("")
    return out


J1 = "velmora-export --jobs 1"
DEFAULT = "velmora-export (default)"


def latency_summary(scenarios, names):
    """Each slowed run at a glance: the wall time of --jobs 1 and each
    other exporter's as a ratio to it."""
    heads = ["default" if n == DEFAULT else f"`{n.replace('velmora-export ', '')}`"
             for n in names]
    out = ["Median wall time as a ratio to --jobs 1's in the same run:", "",
           "| tree | `--jobs 1` | " + " | ".join(heads) + " |",
           "|---|---:|" + "---:|" * len(names)]
    for s in scenarios:
        out.append(f"| {s.title}, {s.count:,} folders | {s.results[J1][0]:.3f} s | " +
                   " | ".join(f"{s.ratio(n, J1):.3f}x" for n in names) + " |")
    out.append("")
    return out


def latency_table(scenarios):
    out = []
    for s in scenarios:
        out += [f"{s.title} ({s.count:,} folders below the root):", "",
                "| contender | wall (median) | x floor | x --jobs 1 | opens | listing reads |",
                "|---|---:|---:|---:|---:|---:|"]
        for c in s.contenders:
            opens, reads = s.delays[c.name]
            out.append(f"| {c.name} | {s.results[c.name][0]:.3f} s | {s.ratio(c.name):.2f} | "
                       f"{s.ratio(c.name, J1):.3f} | {opens:,} | {reads:,} |")
        out.append("")
    return out


def memory_table(memory, files, runs):
    out = [f"Peak resident memory (/usr/bin/time -v), median of {runs} runs (least to most), "
           f"on balanced trees with {files} files a folder:", "",
           "| contender | " + " | ".join(f"{m.folders:,} folders" for m in memory) + " |",
           "|---|" + "---:|" * len(memory)]
    for name in memory[0].peaks:
        cells = []
        for m in memory:
            p = m.peaks[name]
            cells.append(f"{fmt_bytes(statistics.median(p))} "
                         f"({fmt_bytes(min(p))} to {fmt_bytes(max(p))})")
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    out.append("| (the document) | " + " | ".join(fmt_bytes(m.size) for m in memory) + " |")
    out.append("")
    return out


def stream_table(stream, runs):
    folders, rows = stream
    out = [f"OUTPUT - into a pipe read as the bytes come, {folders:,} folders: when the first "
           f"byte and half of the bytes came, as shares of the run's wall time (medians of "
           f"{runs} runs, and the latest half of any run):", "",
           "| contender | wall (median) | first byte | half of the bytes | latest half |",
           "|---|---:|---:|---:|---:|"]
    for name, (wall, first, half, latest) in rows.items():
        out.append(f"| {name} | {wall:.3f} s | {first:.1%} | {half:.1%} | {latest:.1%} |")
    out.append("")
    return out


def targets(scenarios, latency, memory, stream, cores, cold=None):
    lines = ["velmora-export against its targets:", ""]

    def verdict(ok):
        return "met" if ok else "MISSED"

    for s in scenarios:
        if s.key not in ("balanced", "skewed"):
            continue
        if s.key == "balanced" and OWN_FLOOR in s.results:
            r = s.ratio(DEFAULT, OWN_FLOOR)
            lines.append(f"- default jobs on the {s.title} tree ({s.count:,} folders): {r:.2f}x the "
                         f"threaded floor in own tables (target at most {MAX_OWN_TABLES_RATIO:.2f}x): "
                         f"{verdict(r <= MAX_OWN_TABLES_RATIO)}")
            r = s.ratio(NO_FOLLOW, OWN_FLOOR)
            lines.append(f"- -P on the {s.title} tree ({s.count:,} folders), warm: {r:.2f}x the "
                         f"threaded floor in own tables (target at most {MAX_NO_FOLLOW_WARM:.2f}x): "
                         f"{verdict(r <= MAX_NO_FOLLOW_WARM)}")
        r = s.ratio(DEFAULT)
        if cores >= DEFAULT_RATIO_CORES:
            lines.append(f"- default jobs on the {s.title} tree ({s.count:,} folders): {r:.2f}x the floor (target at most "
                         f"{MAX_DEFAULT_RATIO:.2f}x with {DEFAULT_RATIO_CORES}+ cores): "
                         f"{verdict(r <= MAX_DEFAULT_RATIO)}")
        if s.key == "balanced":
            r = s.ratio(J1)
            lines.append(f"- --jobs 1 on the {s.title} tree ({s.count:,} folders): {r:.2f}x the floor (target at most "
                         f"{MAX_SERIAL_RATIO:.2f}x): {verdict(r <= MAX_SERIAL_RATIO)}")
    for s in latency:
        if s.delay_us != LATENCY_TARGET_US:
            continue
        for c in s.contenders:
            if c.name == DEFAULT or c.also:
                r = s.ratio(c.name, J1)
                lines.append(f"- {c.name} on the {s.title} tree ({s.count:,} folders): "
                             f"{r:.3f}x --jobs 1 (target at most {MAX_LATENCY_RATIO:.2f}x): "
                             f"{verdict(r <= MAX_LATENCY_RATIO)}")
    if cold is not None and "fdfind -t d" in cold.results:
        r = cold.ratio(NO_FOLLOW, "fdfind -t d")
        lines.append(f"- -P on the {cold.title} tree ({cold.count:,} folders): {r:.2f}x fdfind "
                     f"(target at most {MAX_NO_FOLLOW_COLD:.2f}x): "
                     f"{verdict(r <= MAX_NO_FOLLOW_COLD)}")
    if stream:
        folders, rows = stream
        for name, (_, _, half, latest) in rows.items():
            lines.append(f"- {name}, OUTPUT - at {folders:,} folders: half of the bytes out after "
                         f"{half:.1%} of the run, {latest:.1%} in the latest run (target before "
                         f"{MAX_HALF_ARRIVED:.0%} every run): {verdict(latest < MAX_HALF_ARRIVED)}")
    if memory:
        large, small = memory[-1], memory[0]
        for name, peaks in large.peaks.items():
            peak = statistics.median(peaks)
            most = {J1: MAX_PEAK_SERIAL, DEFAULT: MAX_PEAK_DEFAULT}.get(name, MAX_PEAK)
            lines.append(f"- peak memory of {name} at {large.folders:,} folders: {fmt_bytes(peak)} "
                         f"(target at most {fmt_bytes(most)}): {verdict(peak <= most)}")
            if small is not large:
                other = statistics.median(small.peaks[name])
                lines.append(f"- the same peak memory of {name} at {small.folders:,} folders: "
                             f"{fmt_bytes(other)} against {fmt_bytes(peak)} (target within "
                             f"{fmt_bytes(SAME_PEAK_SLACK)}): "
                             f"{verdict(abs(peak - other) <= SAME_PEAK_SLACK)}")
    lines.append("- every velmora-export output byte for byte the --jobs 1 output: met "
                 "(checked in every scenario)")
    lines.append("")
    return lines


def plot(scenarios, outdir):
    """Median wall time as a ratio to the floor, one cluster per contender
    and one bar per tree shape, as SVG."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("measure: no plot: gnuplot is not installed", file=sys.stderr)
        return None
    # The largest tree of each shape.
    shown = [s for s in scenarios if s.key in ("balanced", "skewed")][-2:]
    if not shown:
        return None
    keep = ["floor", "velmora-export --jobs 1", "velmora-export (default)"]
    names = [c.name for c in shown[0].contenders
             if c.name in keep or not c.velmora and c.name != "floor"]
    data = os.path.join(outdir, "shapes.dat")
    with open(data, "w") as f:
        f.write("contender " + " ".join(f'"{s.title}"' for s in shown) + "\n")
        for n in names:
            label = n.replace("velmora-export ", "velmora ")
            f.write(f'"{label}" ' + " ".join(f"{s.ratio(n):.4f}" for s in shown) + "\n")
    svg = os.path.join(outdir, "shapes.svg")
    script = "\n".join([
        "set terminal svg size 800,480 dynamic font 'sans,12'",
        f"set output '{svg}'",
        "set title 'Median wall time as a ratio to the floor (warm cache)'",
        "set ylabel 'x floor'", "set grid ytics", "set key top left",
        "set style data histogram", "set style histogram cluster gap 1",
        "set style fill solid 0.8 border -1", "set boxwidth 0.9",
        "set xtics rotate by -25 left", "set yrange [0:*]",
        f"plot for [i=2:{len(shown) + 1}] '{data}' using i:xtic(1) title columnheader(i)",
        "",
    ])
    gp = os.path.join(outdir, "shapes.gp")
    with open(gp, "w") as f:
        f.write(script)
    subprocess.run([gnuplot, gp], check=True)
    return svg


def int_list(text):
    return sorted({int(s) for s in text.split(",") if s})


def parse_args():
    """The command line, checked, with every path made absolute."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", required=True, help="folder for the trees")
    p.add_argument("--out", required=True, help="folder for outputs, tables and plot")
    p.add_argument("--floor", required=True, help="the floor walker program")
    p.add_argument("--exporter", help="the velmora-export program")
    p.add_argument("--shim", help="the delay shim (a shared library) for the slowed runs")
    p.add_argument("--python", default=sys.executable, help="Python for its contender")
    p.add_argument("--hyperfine", default="hyperfine")
    p.add_argument("--folders", default="111110", type=int_list,
                   help="sizes of the balanced and skewed trees, comma-separated")
    p.add_argument("--fanout", type=int, default=10)
    p.add_argument("--jobs", default="2,4,8,10,15", type=int_list,
                   help="--jobs counts timed besides 1 and the default")
    p.add_argument("--usr", default="/usr",
                   help="a real folder to export, links followed; 'made' for a small tree "
                        "with links; 'none' to leave it out")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--latency-folders", type=int, default=1110,
                   help="size of the slowed trees (0: no slowed runs)")
    p.add_argument("--delay-us", default="500,2000", type=int_list,
                   help="the waits a call on the slowed file system, comma-separated")
    p.add_argument("--latency-jobs", default="4,32,64", type=int_list,
                   help="--jobs counts timed on the slowed file system and over sshfs "
                        "besides 1 and the default")
    p.add_argument("--sshfs", metavar="MOUNT",
                   help="MOUNT shows --dir over sshfs (with-sshfs.sh gives it)")
    p.add_argument("--sshfs-folders", type=int, default=11110,
                   help="size of the tree read over sshfs (0: none)")
    p.add_argument("--cold-folders", type=int, default=111110,
                   help="size of the balanced tree timed cold on an ext4 image (0: none; "
                        "needs root)")
    p.add_argument("--memory-folders", default="111111,1111110", type=int_list,
                   help="sizes of the trees for peak memory, the largest also for the "
                        "streaming probe (0: none)")
    p.add_argument("--memory-files", type=int, default=0,
                   help="empty files in each folder of those trees")
    p.add_argument("--memory-runs", type=int, default=3,
                   help="runs for peak memory and for the streaming probe, the median kept")
    p.add_argument("--skip", action="append", default=[], metavar="NAME",
                   help="leave a peer out: find, tree, python or fdfind")
    p.add_argument("--also", action="append", default=[], metavar="NAME=PROGRAM",
                   help="one more contender taking FOLDER OUTPUT like velmora-export "
                        "(a build under test, say), in every scenario; its output is "
                        "checked too")
    p.add_argument("--wine", metavar="EXE",
                   help="only the Wine scaling of this velmora-export.exe")
    p.add_argument("--wine-folders", type=int, default=11110)
    p.add_argument("--wine-jobs", default="2,4,8", type=int_list)
    a = p.parse_args()
    if set(a.skip) - set(PEERS):
        p.error("--skip takes find, tree, python or fdfind")
    try:
        a.also = [(n, os.path.abspath(prog)) for n, prog in (x.split("=", 1) for x in a.also)]
    except ValueError:
        p.error("--also takes NAME=PROGRAM")
    if not a.folders or min(a.folders) < 0 or a.runs < 1 or a.warmup < 0 or a.fanout < 1:
        p.error("need folder counts of 0 or more, one run or more, no negative warm-up")
    if min(a.jobs + a.wine_jobs + a.latency_jobs, default=1) < 1:
        p.error("--jobs counts start at 1")
    if a.memory_runs < 1 or a.memory_files < 0 or not a.delay_us or min(a.delay_us) < 1:
        p.error("need one memory run or more, no negative file count, delays of 1 us or more")
    a.memory_folders = [n for n in a.memory_folders if n > 0]
    if a.wine is None and a.exporter is None:
        p.error("--exporter is needed (or --wine EXE)")
    if a.latency_folders > 0 and a.wine is None and a.shim is None:
        p.error("the slowed runs need --shim (or --latency-folders 0)")
    a.dir, a.out, a.floor = map(os.path.abspath, (a.dir, a.out, a.floor))
    for name in ("sshfs", "exporter", "shim"):
        if getattr(a, name):
            setattr(a, name, os.path.abspath(getattr(a, name)))
    return a


def write_report(args, name, lines):
    """The tables, into the output folder and on standard output."""
    text = "\n".join(lines)
    with open(os.path.join(args.out, name), "w") as f:
        f.write(text)
    print(text)


def measure_wine(args, cores):
    s = run_wine(args)
    write_report(args, "wine.md", [f"{cores} usable processors; "
                                   f"{args.runs} runs each after {args.warmup} warm-up", ""]
                 + scenario_table(s, "velmora-export.exe --jobs 1", "--jobs 1") + [""])


class Measured:
    """What every scenario of a native run measured."""

    def __init__(self, scenarios, latency, sshfs, memory, stream, cold=None):
        self.scenarios = scenarios  # the warm trees, then the real folder
        self.latency = latency      # the slowed file system
        self.sshfs = sshfs
        self.cold = cold
        self.memory = memory
        self.stream = stream


def measure_native(a):
    """Every scenario, in the order the report shows them."""
    scenarios = []
    for n in a.folders:
        for shape in ("balanced", "skewed"):
            folder = make_tree.ensure(a.dir, a.fanout, n, shape)
            s, _ = run_tree(a, shape, f"{shape}", folder, False, a.jobs, threads=n > 0)
            scenarios.append(s)
    if a.usr == "made":
        folder = make_tree.ensure(a.dir, a.fanout, a.folders[-1], "linked")
        scenarios.append(run_tree(a, "usr", "linked (links followed)", folder, True, a.jobs)[0])
    elif a.usr != "none":
        usr = os.path.abspath(a.usr)
        scenarios.append(run_tree(a, "usr", f"{usr} (links followed)", usr, True, a.jobs)[0])
    latency = []
    if a.latency_folders > 0:
        for delay_us in a.delay_us:
            for shape in ("balanced", "skewed"):
                latency.append(run_latency(a, shape, a.latency_folders, delay_us))
    sshfs = run_sshfs(a) if a.sshfs and a.sshfs_folders > 0 else None
    cold = run_cold(a) if a.cold_folders > 0 else None
    memory = [run_memory(a, n) for n in a.memory_folders]
    stream = run_stream(a, memory[-1]) if memory else None
    return Measured(scenarios, latency, sshfs, memory, stream, cold)


def report_lines(a, m, cores):
    """The tables of a native run, and the targets met or missed."""
    parts = [f"{cores} usable processors; {a.runs} runs each after {a.warmup} warm-up; "
             f"fan-out {a.fanout}", ""]
    parts += summary_table(m.scenarios, a.jobs)
    for s in m.scenarios:
        parts += scenario_table(s)
    if m.latency:
        parts += ["On a slowed file system (each open and each listing read waits the "
                  "time given first):", ""]
        parts += latency_summary(m.latency, [c.name for c in m.latency[0].contenders
                                             if (c.velmora or c.also) and c.name != J1])
        parts += latency_table(m.latency)
    if m.sshfs:
        parts += scenario_table(m.sshfs, J1, "--jobs 1")
    if m.cold:
        parts += cold_table(m.cold)
    if m.memory:
        parts += memory_table(m.memory, a.memory_files, a.memory_runs)
        parts += stream_table(m.stream, a.memory_runs)
    parts += targets(m.scenarios, m.latency, m.memory, m.stream, cores, m.cold)
    return parts


def main():
    a = parse_args()
    if shutil.which(a.hyperfine) is None:
        print("measure: hyperfine is not installed (Debian: hyperfine)", file=sys.stderr)
        sys.exit(SKIPPED)
    os.makedirs(a.out, exist_ok=True)
    cores = len(os.sched_getaffinity(0))
    if a.wine:
        measure_wine(a, cores)
        return
    measured = measure_native(a)
    write_report(a, "table.md", report_lines(a, measured, cores))
    svg = plot(measured.scenarios, a.out)
    if svg:
        print(f"plot: {svg}")
    print("velmora-export's outputs hold every folder of each tree, parse as JSON and are "
          "the same for every --jobs")


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, subprocess.CalledProcessError) as e:
        sys.exit(f"measure: {e}")
