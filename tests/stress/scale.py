#!/usr/bin/env python3
"""The companion at scale, as a script that waits on it would see it.

- Memory: the peak memory of an export does not grow with the tree: a tree
  whose document is four times larger takes about the same, and less than
  its own document, with one thread and with the default.
- Streaming: with OUTPUT -, the document reaches the pipe while the tree is
  walked, not at the end, with one thread and with four.
- A slow file system (the delay shim: every open and listing read waits
  2 ms): the default, started on one processor, lets more threads walk
  while they wait, and takes a fraction of what one thread takes; a
  processor kept busy by other programs gets it no more threads.

Only in a plain native build, where times and memory mean something; the
trees are made below the system's temporary folder and removed afterwards.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from companion import (GNU_TIME, MIB, arrival_share, run_with_peak,  # noqa: E402
                       stream_arrivals)

PROGRAM = None
SHIM = None
# Names of 200 bytes make a large document from a tree that is quick to make.
NAME = "n" * 196


def make_tree(root, outer, inner):
    """outer folders of inner folders each, every name NAME and a number."""
    for i in range(outer):
        top = os.path.join(root, "%s%04d" % (NAME, i))
        os.mkdir(top)
        for j in range(inner):
            os.mkdir(os.path.join(top, "%s%04d" % (NAME, j)))


def peak_and_size(args, out):
    """The program's peak resident set (bytes) as GNU time reports it, and
    the size of what it wrote."""
    p, peak = run_with_peak([PROGRAM] + args + [out], 300, capture_output=True)
    assert p.returncode == 0, p.stderr
    return peak, os.path.getsize(out)


class Scale(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(GNU_TIME, os.X_OK):
            raise unittest.SkipTest("%s is missing (Debian package time)" % GNU_TIME)
        cls.dir = tempfile.mkdtemp(prefix="velmora-scale-")
        cls.small = os.path.join(cls.dir, "small")
        cls.large = os.path.join(cls.dir, "large")
        os.mkdir(cls.small)
        os.mkdir(cls.large)
        make_tree(cls.small, 50, 200)   # 10,050 folders, about 2 MB of document
        make_tree(cls.large, 200, 200)  # 40,200 folders, about 8 MB

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_memory_does_not_grow_with_the_tree(self):
        for jobs in (["--jobs", "1"], []):
            with self.subTest(jobs=jobs):
                small, small_size = peak_and_size(jobs + [self.small],
                                                  os.path.join(self.dir, "small.json"))
                large, large_size = peak_and_size(jobs + [self.large],
                                                  os.path.join(self.dir, "large.json"))
                self.assertGreater(large_size, 3 * small_size)
                report = "peaks %.1f and %.1f MiB for documents of %.1f and %.1f MiB" % (
                    small / MIB, large / MIB, small_size / MIB, large_size / MIB)
                print(report)
                # What waits behind the frontier is bounded (1 MiB in memory),
                # the rest of the document is not held at all.
                self.assertLess(large - small, 2 * MIB, report)
                self.assertLess(large, large_size, report)

    def test_the_document_streams_into_a_pipe(self):
        # One thread on the large tree as it is; four on the small one with
        # every open and listing read slowed to 0.2 ms, so that the walk,
        # not the threads' start, takes the time.
        slowed = None if SHIM is None else dict(os.environ, LD_PRELOAD=SHIM,
                                                VELMORA_BENCH_DELAY_US="200")
        # One thread writes as it walks: half the bytes at about half the
        # run. Four hand the back half of the first folder to one of them
        # (the walk comes to it last), so half the bytes come later, but
        # long before the end: at about 70%.
        for jobs, tree, env, half_by in ((["--jobs", "1"], self.large, None, 0.75),
                                         (["--jobs", "4"], self.small, slowed, 0.85)):
            with self.subTest(jobs=jobs):
                if jobs[1] != "1" and env is None:
                    self.skipTest("no delay shim given (--shim)")
                _, arrived, run = stream_arrivals([PROGRAM] + jobs + [tree, "-"], env)
                first = arrival_share(arrived, run, 0)
                half = arrival_share(arrived, run, 0.5)
                report = "first bytes at %.0f%%, half at %.0f%% of %.2f s" % (
                    100 * first, 100 * half, run)
                print(report)
                self.assertLess(first, 0.25, report)
                self.assertLess(half, half_by, report)

    def test_a_slow_file_system_gets_more_threads(self):
        if SHIM is None:
            self.skipTest("no delay shim given (--shim)")
        tree = os.path.join(self.dir, "slow")
        os.mkdir(tree)
        for i in range(15):
            for j in range(15):
                os.makedirs(os.path.join(tree, "a%d" % i, "b%d" % j))
        env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_BENCH_DELAY_US="2000")

        def timed(args):
            started = time.monotonic()
            # One processor: the default starts with one thread.
            p = subprocess.run([PROGRAM] + args + [tree, os.path.join(self.dir, "slow.json")],
                               stdin=subprocess.DEVNULL, capture_output=True, env=env,
                               preexec_fn=lambda: os.sched_setaffinity(0, {0}), timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr)
            return time.monotonic() - started
        one = timed(["--jobs", "1"])
        default = timed([])
        report = "--jobs 1 %.2f s, default %.2f s (%.3fx)" % (one, default, default / one)
        print(report)
        self.assertLess(default, 0.25 * one, report)


    def test_a_busy_processor_gets_no_more_threads(self):
        # Every processor kept busy by other programs: the walk's threads
        # wait for the processor (and on each other's locks), not on the
        # file system, so the default keeps to the threads it starts with:
        # one a processor (at most 16), the first one, which watches them
        # where each walks in a descriptor table of its own, and the
        # document's two, which a walk that may grow has (a fixed --jobs 1
        # has neither): the one that writes it out and the one that moves
        # what waits to the scratch file. Looked at every 2 ms, a count is
        # never too high.
        processors = len(os.sched_getaffinity(0))
        started = min(processors, 16) + 3
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                    for _ in range(processors)]
        try:
            time.sleep(0.2)
            out = os.path.join(self.dir, "busy.json")
            fixed = most_threads([PROGRAM, "--jobs", str(processors), self.large, out])
            default = max(most_threads([PROGRAM, self.large, out]) for _ in range(5))
        finally:
            for p in spinners:
                p.kill()
                p.wait()
        report = "most threads: %d with --jobs %d, %d with the default, which starts %d" % (
            fixed, processors, default, started)
        print(report)
        self.assertLessEqual(default, started, report)


def most_threads(argv):
    """The most threads the program ran at once, looked at every 2 ms."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    most = 0
    while p.poll() is None:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    _, err = p.communicate()
    assert p.returncode == 0, err
    return most


def main():
    global PROGRAM, SHIM
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--shim", help="the delay shim, for LD_PRELOAD")
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    SHIM = args.shim
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
