#!/usr/bin/env python3
"""Times velmora-export against the floor walker and common tools on the
synthetic trees, and checks velmora-export's output.

Each size gets warm-up rounds (one run of every contender, not counted), then
measured rounds in which the contenders take turns, the order rotating from
round to round, so a slow phase of the machine hits all of them alike. Wall
time is taken around the child; CPU time (user + system, all threads) and
peak resident memory are the child's resource usage, the figures that
/usr/bin/time -v reports. Medians are reported, each also as a ratio to the
floor's median in the same run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Targets for velmora-export.
MAX_WALL_RATIO = 1.15
MEMORY_SLACK = 16 * 1024 * 1024
MEMORY_FACTOR = 3
MEMORY_AT = 1000000
MAX_GROWTH = 1.25
GROWTH_FROM = 111110


class Contender:
    def __init__(self, name, argv, output=None, stdout_to_output=False):
        self.name = name
        self.argv = argv          # with {folder} and {out} placeholders
        self.output = output      # file name of what it writes, if anything
        self.stdout_to_output = stdout_to_output

    def command(self, folder, outdir):
        out = os.path.join(outdir, self.output) if self.output else os.devnull
        return [a.format(folder=folder, out=out) for a in self.argv], out


def contenders(args):
    python = args.python
    found = [
        Contender("floor", [args.floor, "{folder}"]),
        Contender("find -type d", ["find", "{folder}", "-type", "d"], "find.txt", True),
        Contender("tree -d -J", ["tree", "-d", "-J", "--noreport", "-o", "{out}", "{folder}"],
                  "tree.json"),
        Contender("python scandir + json.dump",
                  [python, os.path.join(HERE, "scandir_export.py"), "{folder}", "{out}"],
                  "python.json"),
        Contender("fdfind -t d", ["fdfind", "-t", "d", ".", "{folder}"], "fd.txt", True),
        Contender("velmora-export", [args.exporter, "{folder}", "{out}"], "velmora.json"),
    ]
    for i, (name, program) in enumerate(args.also):
        found.append(Contender(name, [program, "{folder}", "{out}"], f"also-{i}.json"))
    kept = []
    for c in found:
        if c.name.split()[0] in args.skip:
            continue
        if shutil.which(c.argv[0]) is None:
            print(f"skipping {c.name}: {c.argv[0]} is not installed", file=sys.stderr)
            continue
        kept.append(c)
    for needed in ("floor", "velmora-export"):  # the targets are about these two
        if needed not in [c.name for c in kept]:
            sys.exit(f"measure: {needed} not found")
    return kept


class Runner:
    """Runs one command and gives (wall s, cpu s, peak bytes).

    The command runs under /usr/bin/time, which reports its peak resident
    memory: read directly, a child of this Python process would count the
    parent's memory that it shared before its exec. CPU time comes from the
    resource usage of the finished /usr/bin/time, which includes the
    command's and so has microsecond resolution; time's own share is well
    under a millisecond."""

    def __init__(self):
        self.time = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
        if self.time is None:
            print("warning: /usr/bin/time is missing (Debian: time); peak memory then "
                  "includes this script's own", file=sys.stderr)

    def run(self, argv, stdout_path):
        with open(stdout_path, "wb") as stdout, tempfile.TemporaryFile() as stderr, \
                tempfile.NamedTemporaryFile("r") as report:
            full = [self.time, "-f", "%M", "-o", report.name, "--"] + argv if self.time else argv
            start = time.perf_counter()
            proc = subprocess.Popen(full, stdout=stdout, stderr=stderr)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            if proc.returncode != 0:
                stderr.seek(0)
                text = stderr.read().decode(errors="replace").strip()
                raise RuntimeError(f"{' '.join(argv)} exited with {proc.returncode}: {text}")
            # Both in KiB.
            peak_kib = int(report.read().split()[-1]) if self.time else usage.ru_maxrss
        return wall, usage.ru_utime + usage.ru_stime, peak_kib * 1024


def check_export(path, folder):
    """Fails unless the file is the exporter's three ASCII lines and its one
    member holds exactly the folders below folder. Returns the folder count."""
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if any(b > 127 for b in data):
        problems.append("bytes above 127")
    lines = data.split(b"\r\n")
    if len(lines) != 4 or lines[3] != b"" or lines[0] != b"{" or lines[2] != b"}":
        problems.append("not three CR LF lines of the form {, body, }")

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            problems.append("duplicate key among " + repr(keys[:5]))
        return dict(pairs)

    try:
        doc = json.loads(data.decode("ascii", errors="replace"), object_pairs_hook=no_duplicates)
    except ValueError as e:
        raise AssertionError(f"{path} is not valid JSON: {e}")
    if not isinstance(doc, dict) or len(doc) != 1:
        raise AssertionError(f"{path}: the document must have one member")
    (key, tree), = doc.items()
    want_key = folder if folder.endswith("/") else folder + "/"
    if key != want_key:
        problems.append(f"root key {key!r}, expected {want_key!r}")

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

    on_disk = set()
    for parent, dirs, _ in os.walk(folder):
        rel = os.path.relpath(parent, folder)
        rel = "" if rel == "." else os.fsdecode(rel) + "/"
        for d in dirs:
            on_disk.add(rel + os.fsdecode(d))

    missing = sorted(on_disk - exported)
    extra = sorted(exported - on_disk)
    if missing:
        problems.append(f"{len(missing)} folders missing, first {missing[:3]}")
    if extra:
        problems.append(f"{len(extra)} names that are no folders, first {extra[:3]}")
    if problems:
        raise AssertionError(f"{path}: " + "; ".join(problems))
    return len(on_disk)


def fmt_bytes(n):
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1024 * 1024):.1f} MiB"


def measure_size(args, runner, folders, outdir):
    tree = make_tree.ensure(args.dir, args.fanout, folders)
    cs = contenders(args)
    samples = {c.name: [] for c in cs}
    sizes = {}

    def one(c):
        argv, out = c.command(tree, outdir)
        stdout_path = out if c.stdout_to_output else os.devnull
        result = runner.run(argv, stdout_path)
        if c.output:
            sizes[c.name] = os.path.getsize(out)
        return result

    for _ in range(args.warmup):
        for c in cs:
            one(c)
    for r in range(args.runs):
        k = r % len(cs)
        for c in cs[k:] + cs[:k]:
            samples[c.name].append(one(c))
        print(f"  {folders} folders: round {r + 1} of {args.runs} done", file=sys.stderr)

    counted = check_export(os.path.join(outdir, "velmora.json"), tree)
    if counted != folders:
        raise AssertionError(f"the tree holds {counted} folders, expected {folders}")
    for i in range(len(args.also)):
        check_export(os.path.join(outdir, f"also-{i}.json"), tree)

    rows = []
    for c in cs:
        walls, cpus, peaks = zip(*samples[c.name])
        rows.append({
            "folders": folders, "name": c.name,
            "wall": statistics.median(walls), "cpu": statistics.median(cpus),
            "peak": int(statistics.median(peaks)), "output": sizes.get(c.name, 0),
            "runs": len(walls),
        })
    return rows


def table(rows, cores):
    floor = {r["folders"]: r for r in rows if r["name"] == "floor"}
    out = []
    for folders in sorted({r["folders"] for r in rows}):
        f = floor[folders]
        out.append(f"{folders:,} folders, {rows[0]['runs']} runs each (medians), {cores} cores:")
        out.append("")
        out.append("| contender | wall | x floor | CPU | x floor | peak memory | output |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            if r["folders"] != folders:
                continue
            cpu_ratio = f"{r['cpu'] / f['cpu']:.2f}" if f["cpu"] > 0 else "-"
            output = fmt_bytes(r["output"]) if r["output"] else "-"
            out.append(f"| {r['name']} | {r['wall']:.3f} s | {r['wall'] / f['wall']:.2f} | "
                       f"{r['cpu']:.3f} s | {cpu_ratio} | {fmt_bytes(r['peak'])} | {output} |")
        out.append("")
    return "\n".join(out)


def targets(rows):
    """One line per target that these rows can show, with pass or miss."""
    lines = []
    by = {(r["folders"], r["name"]): r for r in rows}
    sizes = sorted({r["folders"] for r in rows})

    def verdict(ok):
        return "met" if ok else "MISSED"

    for n in sizes:
        v, f = by[(n, "velmora-export")], by[(n, "floor")]
        ratio = v["wall"] / f["wall"]
        lines.append(f"- wall time at {n:,} folders: {ratio:.2f}x the floor "
                     f"(target at most {MAX_WALL_RATIO}x): {verdict(ratio <= MAX_WALL_RATIO)}")
    big = [n for n in sizes if n >= MEMORY_AT]
    if big:
        v = by[(big[-1], "velmora-export")]
        limit = MEMORY_FACTOR * v["output"] + MEMORY_SLACK
        lines.append(f"- peak memory at {big[-1]:,} folders: {fmt_bytes(v['peak'])} for "
                     f"{fmt_bytes(v['output'])} of output, "
                     f"{v['peak'] / max(limit, 1):.2f}x the limit of {fmt_bytes(limit)} "
                     f"(3 x output + 16 MiB): {verdict(v['peak'] <= limit)}")
    if GROWTH_FROM in sizes and big:
        small, large = by[(GROWTH_FROM, "velmora-export")], by[(big[-1], "velmora-export")]
        per_small = small["wall"] / GROWTH_FROM
        per_large = large["wall"] / big[-1]
        growth = per_large / per_small
        lines.append(f"- time per folder: {per_small * 1e9:.0f} ns at {GROWTH_FROM:,}, "
                     f"{per_large * 1e9:.0f} ns at {big[-1]:,}, {growth:.2f}x "
                     f"(target at most {MAX_GROWTH}x): {verdict(growth <= MAX_GROWTH)}")
        fs, fl = by[(GROWTH_FROM, "floor")], by[(big[-1], "floor")]
        lines.append(f"  (the floor: {fs['wall'] / GROWTH_FROM * 1e9:.0f} ns and "
                     f"{fl['wall'] / big[-1] * 1e9:.0f} ns per folder)")
    return "\n".join(lines)


def plot(rows, outdir):
    """Wall time against folder count, one line per contender, as SVG."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("no plot: gnuplot is not installed", file=sys.stderr)
        return None
    names = list(dict.fromkeys(r["name"] for r in rows))
    data = os.path.join(outdir, "wall-time.dat")
    with open(data, "w") as f:
        for name in names:
            f.write(f'"{name}"\n')
            for r in sorted((r for r in rows if r["name"] == name), key=lambda r: r["folders"]):
                f.write(f"{r['folders']} {r['wall']:.6f}\n")
            f.write("\n\n")
    svg = os.path.join(outdir, "wall-time.svg")
    script = "\n".join([
        "set terminal svg size 720,480 dynamic font 'sans,12'",
        f"set output '{svg}'",
        "set title 'Median wall time, warm cache'",
        "set xlabel 'folders'", "set ylabel 'wall time (s)'",
        "set logscale xy", "set key bottom right", "set grid",
        "set format x '10^{%L}'",
        # One size alone still gets a readable axis.
        f"set xrange [{min(r['folders'] for r in rows) / 2}:{max(r['folders'] for r in rows) * 2}]",
        f"plot for [i=0:{len(names) - 1}] '{data}' index i using 1:2 "
        "with linespoints title columnheader(1)",
        "",
    ])
    gp = os.path.join(outdir, "wall-time.gp")
    with open(gp, "w") as f:
        f.write(script)
    subprocess.run([gnuplot, gp], check=True)
    return svg


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", required=True, help="folder for the trees")
    p.add_argument("--out", required=True, help="folder for outputs, table and plot")
    p.add_argument("--exporter", required=True, help="the velmora-export program")
    p.add_argument("--floor", required=True, help="the floor walker program")
    p.add_argument("--python", default=sys.executable, help="Python for its contender")
    p.add_argument("--folders", default="111110",
                   help="folder counts, comma-separated (default 111110)")
    p.add_argument("--fanout", type=int, default=10)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--skip", action="append", default=[], metavar="NAME",
                   help="leave a contender out: find, tree, python or fdfind")
    p.add_argument("--also", action="append", default=[], metavar="NAME=PROGRAM",
                   help="one more contender taking FOLDER OUTPUT like velmora-export "
                        "(a build under test, say); its output is checked too")
    a = p.parse_args()
    if set(a.skip) - {"find", "tree", "python", "fdfind"}:
        p.error("--skip takes find, tree, python or fdfind")
    try:
        a.also = [(n, os.path.abspath(prog)) for n, prog in (x.split("=", 1) for x in a.also)]
    except ValueError:
        p.error("--also takes NAME=PROGRAM")
    try:
        sizes = sorted({int(s) for s in a.folders.split(",") if s})
    except ValueError:
        p.error("--folders takes numbers separated by commas")
    if not sizes or min(sizes) < 0 or a.runs < 1 or a.warmup < 0:
        p.error("need folder counts of 0 or more, one run or more, no negative warm-up")
    a.dir, a.out = os.path.abspath(a.dir), os.path.abspath(a.out)
    a.exporter, a.floor = os.path.abspath(a.exporter), os.path.abspath(a.floor)
    os.makedirs(a.out, exist_ok=True)

    cores = os.cpu_count()
    rows = []
    runner = Runner()
    for n in sizes:
        rows.extend(measure_size(a, runner, n, a.out))

    with open(os.path.join(a.out, "results.tsv"), "w") as f:
        f.write("folders\tcontender\twall_s\tcpu_s\tpeak_bytes\toutput_bytes\truns\n")
        for r in rows:
            f.write(f"{r['folders']}\t{r['name']}\t{r['wall']:.6f}\t{r['cpu']:.6f}\t"
                    f"{r['peak']}\t{r['output']}\t{r['runs']}\n")
    text = table(rows, cores) + "\nvelmora-export against its targets:\n\n" + targets(rows) + "\n"
    with open(os.path.join(a.out, "table.md"), "w") as f:
        f.write(text)
    print(text)
    svg = plot(rows, a.out)
    if svg:
        print(f"plot: {svg}")
    print(f"velmora-export's output holds every folder of each tree and parses as JSON")


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, RuntimeError) as e:
        sys.exit(f"measure: {e}")
