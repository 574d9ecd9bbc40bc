"""run's text at the terminal's width, over the recorded runs: every line
fits, no word is cut, the diagnosis keeps its every word, a three-stage
pipeline fits one 80x50 screen, a fork's row shows the pipes it copied, and
a loop is shown once and counted, an iteration that differs in full."""

import dataclasses
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import recorded
from recorded import steps

from walkthrough.views import joins  # noqa: E402
from walkthrough.views import repeats  # noqa: E402
from walkthrough.views import rowtext  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.views import waits  # noqa: E402
from walkthrough.views import wording  # noqa: E402

RUNS = os.path.join(recorded.FIXTURES, "run")
SCRIPT = recorded.SCRIPT
NAMES = sorted(name[:-len(".trace")] for name in os.listdir(RUNS) if name.endswith(".trace"))
PIPELINES = ("printf-pipeline", "bash-pipeline", "dash-pipeline")


def trace(name: str) -> str:
    with open(os.path.join(RUNS, name + ".trace"), encoding="utf-8") as text:
        return text.read()


def walk_of(text: str) -> steps.Walk:
    """The walk of a trace's text: strace's, or the eBPF recorder's."""
    return steps.build(recorded.traced.parse("the fixture", text), fold=True, strict=True)


def shown(args, columns=None) -> str:
    """What `run` prints of a kept trace, to a pipe, as a user sees it: at
    COLUMNS, or with none set."""
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    if columns is not None:
        env["COLUMNS"] = str(columns)
    done = subprocess.run([sys.executable, "-B", SCRIPT, "run", *args], capture_output=True,
                          text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done.stdout


def cut_words(text: str, lines) -> list:
    """The words of `text` (broken only at spaces, or after a comma or a |)
    that no line holds whole: a word cut in two."""
    return [w for w in re.split(r"(?<=[,|])|\s+", text) if len(w) > 3 and
            not any(w in line for line in lines)]


def summary_of(out: str) -> str:
    """The diagnosis: what follows the rows and the blank line after them."""
    return "\n\n".join(out.split("\n\n")[2:])


class Width(unittest.TestCase):
    def test_every_line_fits_and_no_word_is_cut(self):
        for name in NAMES:
            walk = walk_of(trace(name))
            for width in (40, 80, 120):
                for everything in (False, True):
                    with self.subTest(name, width=width, all=everything):
                        lines = terminal.listing(walk, name, width,
                                                 everything=everything).splitlines()
                        self.assertLessEqual(max(map(len, lines)), width)
                        for entry in terminal.entries(walk, everything):
                            for said in (entry.text, entry.note, entry.state):
                                self.assertEqual(cut_words(said, lines), [], said)

    def test_the_diagnosis_keeps_every_word(self):
        # Wrapped at 80, its words are those of the one line a paragraph is
        # at 1000 columns: a word cut in two would read as two.
        for name in NAMES:
            with self.subTest(name):
                path = os.path.join(RUNS, name + ".trace")
                narrow, wide = shown(["--from", path], 80), shown(["--from", path], 1000)
                self.assertLessEqual(max(map(len, narrow.splitlines())), 80)
                self.assertEqual(summary_of(narrow).split(), summary_of(wide).split())
                if name == "hang":  # its paragraphs are long: they were wrapped
                    self.assertNotEqual(summary_of(narrow), summary_of(wide))

    def test_80_columns_unless_told_or_a_terminal_says_otherwise(self):
        path = os.path.join(RUNS, "hang.trace")
        piped, told = shown(["--from", path]), shown(["--from", path], 120)
        self.assertLessEqual(max(map(len, piped.splitlines())), 80)
        self.assertGreater(max(map(len, told.splitlines())), 80)
        self.assertLessEqual(max(map(len, told.splitlines())), 120)

    def test_a_call_is_made_short_without_losing_what_it_says(self):
        walk = walk_of(trace("bash-pipeline"))
        texts = [e.text for e in terminal.entries(walk, everything=True)]
        self.assertIn("clone(flags=...|SIGCHLD, ...) = 1104", texts)  # glibc's bookkeeping goes
        self.assertIn("pipe2([3, 4], 0) = 0", texts)  # its note names the pipe
        self.assertIn("dup2(4<pipe:[460960]>, 1<terminal>) = 1", texts)
        self.assertIn('execve("/usr/bin/wc", ["wc", "-l"], ...) = 0', texts)
        long = next(s for s in walk_of(trace("loop")).rows if s.event.name == "write" and
                    len(s.text) > 60)
        self.assertRegex(rowtext.brief(long), r'^write\(1<pipe:\[\d+\]>, "1\\n2\\n[^"]{0,20}"'
                                               r'\.\.\., 51\) = 51$')
        # A long string is never cut inside an escape.
        self.assertEqual(rowtext.brief(long).count("\\") % 2, 0)


class Screen(unittest.TestCase):
    def test_a_three_stage_pipeline_fits_one_screen(self):
        # A live run adds two lines: a blank one, and "what it printed: 1".
        # The parent's calls and its children's interleave: each is a row
        # of its own where its neighbours bear on the same pipe.
        for name in PIPELINES:
            with self.subTest(name):
                path = os.path.join(RUNS, name + ".trace")
                short, every = shown(["--from", path], 80), shown(["--all", "--from", path], 80)
                self.assertLessEqual(len(short.splitlines()) + 2, 60, short)
                self.assertEqual(short.splitlines()[1], "recorded by strace")
                self.assertRegex(short.splitlines()[3], r"^\d+ rows shown as \d+(, \d+ last "
                                                        r"closes? of a pipe left out)?; --all "
                                                        r"shows all$")
                rows = walk_of(trace(name)).rows
                self.assertGreaterEqual(len(every.splitlines()), len(rows))
                self.assertNotIn("rows shown as", every)

    def test_a_fork_row_shows_the_pipes_it_copied(self):
        for name in PIPELINES + ("hang", "python-close-fds"):
            walk = walk_of(trace(name))
            for everything in (True, False):
                with self.subTest(name, all=everything):
                    forks = [e for e in terminal.entries(walk, everything)
                             if re.match(r"(clone|vfork)", e.text)]
                    self.assertTrue(forks)
                    for fork in forks:
                        self.assertRegex(fork.state, r"^» (pipe \[\d+\]: )?readers \d")
        # The second of bash's three forks copies both pipes.
        second = [e for e in terminal.entries(walk_of(trace("bash-pipeline")), True)
                  if e.text.startswith("clone(")][1]
        self.assertEqual(re.findall(r"pipe \[\d+\]", second.state),
                         ["pipe [460960]", "pipe [456253]"])

    def test_one_step_of_many_calls_is_one_row(self):
        walk = walk_of(trace("bash-pipeline"))
        texts = [e.text for e in terminal.entries(walk)]
        notes = [e.note for e in terminal.entries(walk)]
        self.assertIn("clone(flags=...|SIGCHLD, ...) = 1104, close(4)", texts)
        self.assertIn("child 1104: a copy of every descriptor; it leaves 4 to the child", notes)
        self.assertIn('dup2(4, 0), close(4), execve("/usr/bin/wc", ["wc", "-l"])', texts)
        self.assertIn("now fd 0 reads pipe [456253]; it closes 4 and becomes /usr/bin/wc", notes)
        # Calls are joined only as far as no row of another call between
        # them bears on their pipes: bash's closes after its second fork
        # come after its first child's dup2, and grep's exec after bash's
        # closes, so each is a row of its own, and every row's counts are
        # the pipe's as it stands there.
        self.assertIn("clone(flags=...|SIGCHLD, ...) = 1105", texts)
        self.assertIn("close(3<pipe:[460960]>) = 0", texts)
        self.assertIn("dup2(3, 0), close(3), dup2(5, 1), close(5)", texts)
        self.assertIn('execve("/usr/bin/grep", ["grep", "x"], ...) = 0', texts)
        # A wait that returned is one row where it returned; one that lasts
        # to the end keeps its row where it began.
        self.assertIn('read(0<pipe:[456253]>, "x1\\n", 16320) = 3', texts)
        self.assertNotIn("waits in its read until bytes or end of file come", notes)
        hang = [e.note for e in terminal.entries(walk_of(trace("hang")))]
        self.assertIn("waits in its read; the trace ends before it returns", hang)
        # A close that the trace shows begun on one line and returned on
        # another, and slow (strace -k makes every call slow), is a close:
        # one row, in --all too, since a close cannot wait.
        slow = trace("hang").replace(
            "1118  1798175411.981999 close(4<pipe:[456289]>) = 0 <0.000031>\n",
            "1118  1798175411.981999 close(4<pipe:[456289]> <unfinished ...>\n"
            "1117  1798175411.982000 getpid() = 1117 <0.000005>\n"
            "1118  1798175411.982050 <... close resumed>) = 0 <0.001100>\n")
        every, short = (terminal.entries(walk_of(slow), all) for all in (True, False))
        self.assertIn("close(4<pipe:[456289]>) = 0", [e.text for e in every])
        self.assertNotIn("close(4<pipe:[456289]>) ...", [e.text for e in every])
        self.assertIn('dup2(3, 0), close(3), close(4), execve("/usr/bin/wc", ["wc", "-l"])',
                      [e.text for e in short])
        # Folded, the child's row keeps what the deadlock turns on: the
        # parent holds the writing end still.
        (wired,) = [e for e in terminal.entries(walk_of(trace("hang")))
                    if e.text.startswith("dup2(3, 0), close(3), close(4)")]
        self.assertRegex(wired.note, r"; hang still holds fd 4 \(the writing end of pipe "
                                     r"\[\d+\]\)$")
        # A parent's copy that it lets go of later is left to its own row.
        bash = " ".join(e.note for e in terminal.entries(walk_of(trace("bash-pipeline"))))
        self.assertNotIn("still holds", bash)
        # The close that frees a pipe no one holds the other end of is left
        # out; the last writer's close, which a reader waits for, is not.
        self.assertNotIn("the last open file of pipe [456253]: it is gone", notes)
        self.assertIn("the last writer: a reader sees end of file once pipe [456253] is empty",
                      notes)


class Loop(unittest.TestCase):
    def setUp(self):
        self.text = trace("loop")
        shell = self.text.split("\n", 2)[1].split()[0]
        # bash's clones: seq's for $(seq 20), then three an iteration.
        self.clones = [int(p) for p in re.findall(
            rf"^{shell} +[\d.]+ (?:clone\(|<\.\.\. clone resumed>).*\) = (\d+) <",
            self.text, re.M)]
        self.assertEqual(len(self.clones), 1 + 3 * 20)

    def again(self, text):
        return [i for i in joins.short(walk_of(text).rows) if isinstance(i, repeats.Again)]

    def test_a_loop_is_shown_once_and_counted(self):
        (again,) = self.again(self.text)
        self.assertEqual((again.times, again.after_it), (19, True))
        self.assertEqual(sorted(again.pids), sorted(self.clones[4:]))
        out = shown(["--from", os.path.join(RUNS, "loop.trace")], 80)
        self.assertLess(len(out.splitlines()), 80)
        self.assertIn("the same 19 more times, until", out)
        self.assertIn(f"(pids {repeats.pid_ranges(self.clones[4:])})",
                      " ".join(out.split()))
        self.assertIn("Nothing waits on a pipe", out)  # the diagnosis covers all of them

    def test_an_iteration_that_differs_is_shown_in_full(self):
        # The 10th runs wc -l, not wc -c.
        at = [m.start() for m in re.finditer(r'execve\("/usr/bin/wc", \["wc", "-c"\]',
                                             self.text)][9]
        planted = self.text[:at] + self.text[at:].replace('"-c"]', '"-l"]', 1)
        first, after = self.again(planted)
        self.assertEqual((first.times, after.times), (8, 10))
        self.assertFalse(after.after_it)  # "the same as the one at ..."
        listing = terminal.listing(walk_of(planted), "loop", 80)
        self.assertEqual(listing.count('"wc", "-l"'), 1)
        self.assertRegex(" ".join(listing.split()), r"the same as the one at [\d.]+ ms, 10 "
                                                    r"more times")

    def test_a_leak_or_a_wait_is_shown_in_full(self):
        # The 12th cat keeps a copy of its reading end across its exec.
        cat = re.findall(r'^(\d+) .*execve\("/usr/bin/cat"', self.text, re.M)[11]
        pipe = re.search(rf"^{cat} .*dup2\(3<(pipe:\[\d+\])>, 0", self.text, re.M)[1]
        leaky = recorded.insert_after(self.text, rf"^{cat} .*(dup2\(3<|dup2 resumed>).* = 0<",
                                      f"dup2(3<{pipe}>, 7) = 7<{pipe}> <0.000010>")
        walk = walk_of(leaky)
        self.assertEqual([a.times for a in self.again(leaky)], [10, 8])
        found = waits.explain(walk.model, walk.rows[0].time)
        self.assertEqual([(leak.pid, leak.fd) for leak in found.leaks], [(int(cat), 7)])
        # Cut short in its 15th iteration: that one waits at the end, in full.
        wc = re.findall(r'^(\d+) .*execve\("/usr/bin/wc"', self.text, re.M)[14]
        end = re.search(rf'^{wc} .*execve\("/usr/bin/wc".*\n', self.text, re.M).end()
        cut = walk_of(self.text[:end])
        self.assertEqual([a.times for a in self.again(self.text[:end])], [13])
        listing = terminal.listing(cut, "loop", 80)
        self.assertIn("the trace ends before", listing.split("the same 13 more times")[1])
        # Iterations alike that each wait at the end (pipelines left running
        # in the background) are never folded away.
        rows = walk_of(self.text).rows
        units = repeats.units(rows)
        for start, end in units[5:8]:
            last = rows[end - 1]
            rows[end - 1] = dataclasses.replace(
                last, event=dataclasses.replace(last.event, pending=True))
        self.assertEqual([a.times for a in repeats.fold(rows)
                          if isinstance(a, repeats.Again)], [3, 13])

    def test_pids_as_ranges(self):
        for pids, said in (([5], "5"), ([5, 6, 7], "5–7"), ([5, 6, 9], "5–6 and 9"),
                           ([1, 3, 5, 7, 8], "1, 3, … 7–8")):
            self.assertEqual(repeats.pid_ranges(pids), said)


class Turns(unittest.TestCase):
    @staticmethod
    def turns(*middle: str) -> str:
        lines = ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",
                 "1 clone(child_stack=NULL, flags=SIGCHLD) = 2", "1 close(3<pipe:[5]>) = 0",
                 "2 close(4<pipe:[5]>) = 0", *middle, "1 close(4<pipe:[5]>) = 0",
                 '2 read(3<pipe:[5]>, "", 4096) = 0']
        return "".join(f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
                       for i, line in enumerate(lines))

    def test_a_write_and_a_read_taking_turns_are_one_row_after_the_first_turn(self):
        turn = ['1 write(4<pipe:[5]>, "x"..., 4096) = 4096', '2 read(3<pipe:[5]>, "x"..., 4096) = 4096']
        last = ['1 write(4<pipe:[5]>, "x"..., 100) = 100', '2 read(3<pipe:[5]>, "x"..., 4096) = 100']
        entries = terminal.entries(walk_of(self.turns(*turn * 9, *last)))
        texts = [e.text for e in entries]
        # The first turn in full; the rest, alike but for their sizes, as
        # one row with the pipe as the last of them left it.
        self.assertEqual(texts[5], "process 1 and process 1's child take turns the same way 9 "
                                   "more times, 32,868 bytes through pipe [5] in all, until "
                                   "23.0 ms")
        self.assertEqual(entries[5].state, "» readers 1, writers 1; empty")
        self.assertEqual(len(entries), 8, texts)
        # A turn unlike the first ends the run: a write of another descriptor.
        other = ['1 write(5<pipe:[5]>, "y"..., 4096) = 4096',
                 '2 read(3<pipe:[5]>, "y"..., 4096) = 4096']
        texts = [e.text for e in terminal.entries(walk_of(self.turns(
            "1 dup(4<pipe:[5]>) = 5<pipe:[5]>", *turn * 4, *other * 4)))]
        self.assertEqual(sum("take turns" in t for t in texts), 2, texts)


class Printed(unittest.TestCase):
    def test_what_the_command_printed(self):
        many = "".join(f"{i}\n" for i in range(500))
        long = "x" * 150 + " y"
        for text, width, everything, lines in (
                ("", 80, False, ["what it printed: nothing"]),
                ("1\n", 80, False, ["what it printed: 1"]),
                (many, 80, False, ["what it printed:"] + [f"  {i}" for i in range(10)] +
                 ["  … and 490 more lines (--all shows them)"]),
                (many, 80, True, ["what it printed:"] + [f"  {i}" for i in range(500)]),
                (long, 80, False, ["what it printed:", "  " + long[:78], "  " + long[78:]]),
                # What a terminal takes as a command is shown, not obeyed.
                ("\x1b[33mHEAD -> main\x1b[m\n", 80, False,
                 ["what it printed: \\e[33mHEAD -> main\\e[m"]),
                ("a\rb\x07\x9b2J\x7f\n", 80, False, ["what it printed: a\\rb\\a\\x9b2J\\x7f"]),
                ("a\tb\n", 80, False, ["what it printed: a       b"]),
                # A wide character takes two columns, and an escape is never split.
                ("日本語" * 20 + "\n", 40, False,
                 ["what it printed:"] + ["  " + "日本語日本語日本語日本語日本語日本語日本"[i:i + 19]
                                         for i in (0,)] +
                 ["  " + ("日本語" * 20)[19:38], "  " + ("日本語" * 20)[38:57],
                  "  " + ("日本語" * 20)[57:]]),
                ("x" * 37 + "\x1b[0m\n", 40, False, ["what it printed:", "  " + "x" * 37,
                                                     "  \\e[0m"])):
            with self.subTest(text[:10], all=everything):
                out = terminal.printed(text, width, everything)
                self.assertEqual(out.splitlines(), lines)
                self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f-\x9f]")
                self.assertLessEqual(max(map(wording.columns, out.splitlines())), width)

    def test_counts_in_words(self):
        walk = walk_of("1 1.0 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0\n"
                       '1 1.1 write(4<pipe:[5]>, "x", 1) = 1\n')
        listing = terminal.listing(walk, "one byte", 80, everything=True)
        self.assertIn("1 byte in it", listing)
        self.assertNotIn("1 bytes", listing)
        self.assertIn("1 byte in it", terminal.state_text(walk.rows[-1].after))

    def test_columns_are_a_terminals(self):
        for text, columns in (("abc", 3), ("日本", 4), ("e\u0301", 1), ("ｱ", 1), ("Ａ", 2),
                              ("", 0)):
            with self.subTest(text):
                self.assertEqual(wording.columns(text), columns)
        self.assertEqual(wording.wrap("日本語 日本語 abc", 10), ["日本語", "日本語 abc"])
        self.assertEqual(wording.wrap("日本語日本語", 8), ["日本語日", "本語"])


def run_of(argv, calls=("pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",)):
    """A one-process trace: an exec of `argv` as strace writes it, then `calls`."""
    lines = [f'1 1.000000 execve("/bin/x", {argv}, 0x7ffd /* 3 vars */) = 0'] + \
        [f"1 1.{i + 1:06d} {c}" for i, c in enumerate(calls)] + \
        [f"1 1.{len(calls) + 1:06d} exit_group(0) = ?", f"1 1.{len(calls) + 2:06d} "
         "+++ exited with 0 +++"]
    return "\n".join(lines) + "\n"


class Titles(unittest.TestCase):
    def test_a_command_is_quoted_as_the_shell_would(self):
        for words, cut, more, said in (
                (["ls", "-l"], (), False, "ls -l"),
                (["echo", "a b", "it's", ""], (), False, "echo 'a b' 'it'\"'\"'s' ''"),
                (["bash", "-c", "cat <<EOF | wc -c\nhello\nEOF"], (), False,
                 "bash -c $'cat <<EOF | wc -c\\nhello\\nEOF'"),
                (["printf", "\x1b[1m\t'\\"], (), False, "printf $'\\e[1m\\t\\'\\\\'"),
                (["cat", "f\udcff"], (), False, "cat $'f\\xff'"),
                (["ls", "/usr/local/bin"], (False, True), False, "ls /usr/local/bin…"),
                (["ls", "a b"], (False, True), True, "ls 'a b'… …")):
            with self.subTest(said):
                self.assertEqual(wording.shell_line(words, cut, more), said)

    def test_a_run_is_titled_with_its_command_whole_or_marked_cut(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-titles-")
        self.addCleanup(shutil.rmtree, folder, True)
        for argv, title in (
                ('["bash", "-c", "cat <<EOF | wc -c\\nhello\\nEOF"]',
                 "bash -c $'cat <<EOF | wc -c\\nhello\\nEOF'"),
                ('["ls", "/usr/local/bin"...]', "ls /usr/local/bin…"),
                ('["ls", "a", ...]', "ls a …")):
            with self.subTest(title):
                path = os.path.join(folder, "x.trace")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(run_of(argv))
                self.assertEqual(shown(["--from", path], 80).splitlines()[0], title)

    def test_a_command_that_touches_no_pipe_is_one_sentence(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-titles-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "x.trace")
        with open(path, "w", encoding="utf-8") as out:
            out.write(run_of('["x"]', ("brk(NULL) = 0x5000", "getpid() = 1")))
        out = shown(["--from", path], 80)
        lines = out.split("\n\n")[0].splitlines()
        title, said = lines[0], lines[-1]
        self.assertEqual(title, "x")
        self.assertRegex(said, r"^None of its \d+ calls, in 1 process, touched a pipe, FIFO "
                               r"or socket pair\.$")
        self.assertNotIn("call, and what it does", out)


class Timeline(unittest.TestCase):
    def test_a_scenario_fits_80_columns_or_the_terminal(self):
        # As run's text: 80 columns where the output is no terminal, or
        # COLUMNS; the verdict of --check too.
        for name in recorded.ALL:
            for columns in (None, 120):
                with self.subTest(name, columns=columns):
                    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
                    if columns:
                        env["COLUMNS"] = str(columns)
                    done = subprocess.run([sys.executable, "-B", SCRIPT, name, "--check",
                                           "--from", recorded.FIXTURES], capture_output=True,
                                          text=True, timeout=60, env=env,
                                          stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    lines = done.stdout.splitlines()
                    self.assertIn("as documented", lines)
                    self.assertLessEqual(max(map(wording.columns, lines)), columns or 80)
                    if columns:
                        self.assertGreater(max(map(len, lines)), 80)

    def test_a_scenario_breaks_no_word(self):
        for name in recorded.ALL:
            walk = recorded.walk(name)
            for width in (80, 120):
                with self.subTest(name, width=width):
                    lines = terminal.timeline(walk, name, width).splitlines()
                    for step in walk.rows:
                        self.assertEqual(cut_words(step.text + " " + step.note, lines), [])


if __name__ == "__main__":
    unittest.main()
