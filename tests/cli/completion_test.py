#!/usr/bin/env python3
"""The companion's shell completions, run in the shells themselves.

bash: the completion function in a real bash, the words set as bash sets
them (COMP_WORDS, COMP_CWORD), in a folder holding folders and files: the
options offered are exactly those --help lists, long and short; the counts
of --jobs and --max-depth, after the option, after a bundle that ends in its
letter, and after =; folder names for an --exclude pattern and files and -
for --exclude-from, neither counted as an operand; folders only for
FOLDER, files and - for OUTPUT, and nothing past OUTPUT; -- ends the
options. zsh and fish, where installed (else skipped, with the reason):
each loads without error and completes options, the values of the
exclusions, FOLDER and OUTPUT in a real session (zsh through zpty, fish
with complete -C).
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def help_options():
    """The options --help lists, long and short, and the end of options."""
    shown = subprocess.run([ARGS.program, "--help"], capture_output=True, text=True, check=True)
    options = []
    for short, long in re.findall(r"^  (?:(-[A-Za-z]), )?\s*(--[a-z-]*)", shown.stdout,
                                  re.MULTILINE):
        options += [o for o in (short, long) if o]
    return options


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-completion-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for folder in ("dir one", "dd", "-odd"):
            os.mkdir(os.path.join(self.dir, folder))
        for file in ("ff", "file two"):
            open(os.path.join(self.dir, file), "w").close()


class Bash(Fixture):
    def complete(self, line, split_at_equals=False):
        """The replies bash's completion gives for line, completed at its end;
        split_at_equals: its words as an interactive bash gives them, with
        --option=value split into --option, = and value (COMP_WORDBREAKS)."""
        words = shlex.split(line) + ([""] if line.endswith(" ") else [])
        if split_at_equals:
            split = []
            for w in words:
                if w.startswith("--") and "=" in w:
                    option, value = w.split("=", 1)
                    split += [option, "="] + ([value] if value else [])
                else:
                    split.append(w)
            words = split
        script = ("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\nCOMP_LINE=%s\nCOMP_POINT=%d\n"
                  "_velmora_export\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n"
                  % (shlex.quote(ARGS.bash), " ".join(shlex.quote(w) for w in words),
                     len(words) - 1, shlex.quote(line), len(line)))
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=self.dir,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""), line)
        return sorted(r for r in p.stdout.split("\n") if r)

    def test_it_is_registered_for_the_command(self):
        p = subprocess.run(["bash", "--norc", "-c", "source %s; complete -p velmora-export"
                            % shlex.quote(ARGS.bash)], capture_output=True, text=True)
        self.assertEqual(p.stdout.strip(), "complete -F _velmora_export velmora-export")

    def test_options_are_those_help_lists(self):
        self.assertEqual(self.complete("velmora-export -"), sorted(help_options()))
        self.assertEqual(self.complete("velmora-export --jo"), ["--jobs"])
        self.assertEqual(self.complete("velmora-export --all"), ["--all-unlisted"])

    def test_exclusions(self):
        for option in ("-e", "--exclude", "--exclude-from"):
            with self.subTest(option):
                self.assertIn(option, self.complete("velmora-export -"))
        rows = [
            ("the exclusions' long options", "velmora-export --ex",
             ["--exclude", "--exclude-from"]),
            ("--exclude-from: files, folders and - (standard input)",
             "velmora-export --exclude-from ", ["-", "-odd", "dd", "dir one", "ff", "file two"]),
            ("--exclude-from's file begun", "velmora-export --exclude-from f", ["ff", "file two"]),
            ("after --exclude-from=", "velmora-export --exclude-from=f",
             ["--exclude-from=ff", "--exclude-from=file two"]),
            ("after --exclude-from=, -", "velmora-export --exclude-from=",
             sorted("--exclude-from=" + n for n in ("-", "-odd", "dd", "dir one", "ff",
                                                    "file two"))),
            ("--exclude: folder names", "velmora-export --exclude ", ["-odd", "dd", "dir one"]),
            ("-e: folder names", "velmora-export -e d", ["dd", "dir one"]),
            ("a pattern may start with -", "velmora-export -e -", ["-odd"]),
            ("after a bundle ending in e", "velmora-export -xe d", ["dd", "dir one"]),
            ("after --exclude=", "velmora-export --exclude=d", ["--exclude=dd", "--exclude=dir one"]),
            # The values are no operands: the word after them is FOLDER, then OUTPUT.
            ("FOLDER after a pattern", "velmora-export -e dd f", []),
            ("FOLDER after a pattern in its bundle", "velmora-export -xenode_modules d",
             ["dd", "dir one"]),
            ("OUTPUT after both", "velmora-export -e dd --exclude-from ff dd f", ["ff", "file two"]),
            ("OUTPUT after patterns from standard input", "velmora-export --exclude-from - dd f",
             ["ff", "file two"]),
            ("OUTPUT after --exclude=", "velmora-export --exclude=dd dd f", ["ff", "file two"]),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.complete(line), expected)

    def test_values_after_an_equals_sign_as_bash_splits_them(self):
        jobs_one = [j for j in self.complete("velmora-export -j ") if j.startswith("1")]
        rows = [
            ("--exclude-from=", "velmora-export --exclude-from=",
             ["-", "-odd", "dd", "dir one", "ff", "file two"]),
            ("--exclude-from=f", "velmora-export --exclude-from=f", ["ff", "file two"]),
            ("--exclude=d", "velmora-export --exclude=d", ["dd", "dir one"]),
            ("--jobs=1", "velmora-export --jobs=1", jobs_one),
            ("FOLDER after --exclude=dd", "velmora-export --exclude=dd d", ["dd", "dir one"]),
            ("OUTPUT after --jobs=2 and FOLDER", "velmora-export --jobs=2 dd f",
             ["ff", "file two"]),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.complete(line, split_at_equals=True), expected)

    def test_counts(self):
        # As many as the processors this process may use.
        most = int(subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout)
        jobs = sorted(str(n) for n in range(1, min(most, 256) + 1))
        depths = sorted(str(n) for n in range(10))
        rows = [
            ("after --jobs", "velmora-export --jobs ", jobs),
            ("after -j", "velmora-export -j ", jobs),
            ("after a bundle ending in j", "velmora-export -sxj ", jobs),
            ("after --max-depth", "velmora-export --max-depth ", depths),
            ("after a bundle ending in d", "velmora-export -qd ", depths),
            ("a count begun", "velmora-export -j 1", [j for j in jobs if j.startswith("1")]),
            ("after --jobs=", "velmora-export --jobs=", sorted("--jobs=" + j for j in jobs)),
            ("after --max-depth=", "velmora-export --max-depth=", sorted("--max-depth=" + d
                                                                          for d in depths)),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.complete(line), expected)

    def test_folder_then_output(self):
        rows = [
            ("FOLDER: folders only", "velmora-export ", ["-odd", "dd", "dir one"]),
            ("FOLDER begun", "velmora-export d", ["dd", "dir one"]),
            ("FOLDER after a count", "velmora-export -j 4 d", ["dd", "dir one"]),
            ("FOLDER after a bundle with its count", "velmora-export -xj4 d", ["dd", "dir one"]),
            ("OUTPUT: files, folders and -", "velmora-export dd ",
             ["-", "-odd", "dd", "dir one", "ff", "file two"]),
            ("OUTPUT begun", "velmora-export dd f", ["ff", "file two"]),
            ("OUTPUT after options between", "velmora-export --sort dd -q f", ["ff", "file two"]),
            ("- for OUTPUT beside the options", "velmora-export dd -",
             sorted(help_options() + ["-"])),
            ("- as FOLDER counts as an operand", "velmora-export - f", ["ff", "file two"]),
            ("nothing past OUTPUT", "velmora-export dd ff ", []),
            ("after --, what starts with - is FOLDER", "velmora-export -- -", ["-odd"]),
            ("after --, OUTPUT", "velmora-export -- -odd f", ["ff", "file two"]),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.complete(line), expected)


class Fish(Fixture):
    def setUp(self):
        if shutil.which("fish") is None:
            self.skipTest("fish is not installed (Debian: fish)")
        super().setUp()

    def complete(self, line):
        p = subprocess.run(["fish", "--no-config", "-c", "source %s; complete -C %s"
                            % (shlex.quote(ARGS.fish), shlex.quote(line))],
                           cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""), line)
        return sorted(r.split("\t")[0] for r in p.stdout.split("\n") if r)

    def test_options_folder_and_output(self):
        options = help_options()
        options.remove("--")
        rows = [
            ("options", "velmora-export -", sorted(options)),
            ("a long option", "velmora-export --one", ["--one-file-system"]),
            ("counts of --jobs", "velmora-export --jobs 1", None),
            ("FOLDER: folders only", "velmora-export d", ["dd/", "dir one/"]),
            ("FOLDER after a count", "velmora-export -j 4 d", ["dd/", "dir one/"]),
            ("OUTPUT: files", "velmora-export dd f", ["ff", "file two"]),
            ("OUTPUT: - too", "velmora-export dd ", None),
            ("the exclusions' long options", "velmora-export --ex", ["--exclude", "--exclude-from"]),
            ("--exclude: folder names", "velmora-export --exclude d", ["dd/", "dir one/"]),
            ("-e after a bundle", "velmora-export -xe d", ["dd/", "dir one/"]),
            ("--exclude-from: files and -", "velmora-export --exclude-from ", None),
            # The values are no operands: OUTPUT comes after FOLDER.
            ("OUTPUT after a pattern", "velmora-export -e dd dd f", ["ff", "file two"]),
            ("OUTPUT after patterns from standard input", "velmora-export --exclude-from - dd f",
             ["ff", "file two"]),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                got = self.complete(line)
                if what == "counts of --jobs":
                    self.assertIn("1", got)
                    self.assertTrue(all(g.isdigit() and g.startswith("1") for g in got), got)
                elif what in ("OUTPUT: - too", "--exclude-from: files and -"):
                    self.assertIn("-", got)
                    self.assertIn("ff", got)
                else:
                    self.assertEqual(got, expected)


class Zsh(Fixture):
    def setUp(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed (Debian: zsh)")
        super().setUp()

    def test_it_loads_without_error(self):
        folder = os.path.dirname(ARGS.zsh)
        p = subprocess.run(["zsh", "-f", "-c", "fpath=(%s $fpath); autoload -Uz compinit && "
                            "compinit -u -D && autoload -Uz +X _velmora-export && "
                            "print -r -- $_comps[velmora-export]" % shlex.quote(folder)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr, p.stdout.strip()), (0, "", "_velmora-export"))

    def complete(self, line):
        """The command line after a Tab at its end, in an interactive zsh on
        a terminal of its own (zpty), with the completion in its fpath."""
        folder = os.path.dirname(ARGS.zsh)
        result = os.path.join(self.dir, ".result")
        setup = ("PS1='> '; fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
                 "show() { print -r -- \"$BUFFER\" > %s; }; zle -N show; bindkey '^X' show; "
                 "cd %s; print RE''ADY" % (shlex.quote(folder), shlex.quote(result),
                                           shlex.quote(self.dir)))
        script = ("zmodload zsh/zpty\nzpty z 'zsh -f -i'\nzpty -w z %s\n"
                  "zpty -r z line '*READY*'\nzpty -w -n z %s$'\\t\\x18'\n"
                  "for i in {1..50}; do [[ -s %s ]] && break; sleep 0.1; done\n"
                  "zpty -d z\n" % (shlex.quote(setup), shlex.quote(line), shlex.quote(result)))
        p = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(result) as f:
            shown = f.read().rstrip("\n")
        os.remove(result)
        return shown

    def test_completes_options_folder_and_output(self):
        # The most threads offered: no other count starts with its digits.
        most = min(256, int(subprocess.run(["nproc"], capture_output=True, text=True,
                                           check=True).stdout))
        rows = [
            ("a count of -j", "velmora-export -j %d" % most, "velmora-export -j %d " % most),
            ("a count of --max-depth=", "velmora-export --max-depth=9",
             "velmora-export --max-depth=9 "),
            ("a long option", "velmora-export --one", "velmora-export --one-file-system "),
            ("a long option that takes a count", "velmora-export --jo", "velmora-export --jobs="),
            ("FOLDER: folders only", "velmora-export d", "velmora-export d"),
            ("FOLDER: the one folder", "velmora-export di", "velmora-export dir\\ one/"),
            ("OUTPUT: a file", "velmora-export dd fi", "velmora-export dd file\\ two "),
            ("after a bundle with a count", "velmora-export -xj4 di", "velmora-export -xj4 dir\\ one/"),
            ("the long option of a file of patterns", "velmora-export --exclude-f",
             "velmora-export --exclude-from="),
            ("--exclude-from: a file", "velmora-export --exclude-from fi",
             "velmora-export --exclude-from file\\ two "),
            ("-e: a folder name", "velmora-export -e di", "velmora-export -e dir\\ one/"),
            ("-e in a bundle: a folder name", "velmora-export -xe di",
             "velmora-export -xe dir\\ one/"),
            ("OUTPUT after both", "velmora-export -e dd --exclude-from ff dd fi",
             "velmora-export -e dd --exclude-from ff dd file\\ two "),
        ]
        for what, line, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.complete(line), expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bash", required=True)
    parser.add_argument("--zsh", required=True)
    parser.add_argument("--fish", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("program", "bash", "zsh", "fish"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
