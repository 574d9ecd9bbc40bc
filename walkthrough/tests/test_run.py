"""`run` and `why` on commands of other people's kinds: recorded runs
replayed (the tables at every step against the trace, and the answer),
live runs of commands nobody here wrote, the classic hang stopped at its
time-out and named down to the descriptor, and why's /proc tables held
against the model's at the moment the run was stopped."""

import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

import jsonstates
import recorded
from recorded import traced, steps

from walkthrough.backends import canvas  # noqa: E402
from walkthrough.backends import svg  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.events import calls  # noqa: E402
from walkthrough.model import model  # noqa: E402
from walkthrough.run import verbs  # noqa: E402
from walkthrough.views import moment  # noqa: E402
from walkthrough.sources import proc  # noqa: E402
from walkthrough.views import waits  # noqa: E402

sys.path.insert(0, os.path.join(recorded.HERE, "commands"))
from commands import COMMANDS, LIVE  # noqa: E402

SCRIPT = recorded.SCRIPT
RUNS = os.path.join(recorded.FIXTURES, "run")
# The C programs of commands/, as the build makes them; "" where it does not.
BUILT = os.environ.get("WALKTHROUGH_COMMANDS", "")
WIDE = "1000"  # columns: `run` wraps its text to the terminal's width


def replayed(name):
    """The walk and the answer of a kept run, strace's or the eBPF recorder's."""
    kept = traced.kept(os.path.join(RUNS, name + ".trace"), source=False)
    walk = steps.build(kept.events, fold=True, strict=True, given=kept.given or None,
                       known=kept.kinds or None)
    start = walk.rows[0].time if walk.rows else 0.0
    return walk, waits.explain(walk.model, start)


def live_tree(pid):
    """{pid: {fd: (label, mode, close-on-exec)}} of what /proc shows."""
    seen = proc.look(pid)
    return _tables(moment.snapshot(seen.model), seen.model, seen.pids)


def _tables(snapshot, model, pids):
    out = {}
    for table in snapshot.tables:
        if table.pid in pids and table.alive:
            out[table.pid] = {s.fd: (model.things[s.thing].label, s.mode, s.cloexec)
                              for s in table.slots}
    return out


def chain_trace(cats):
    """strace's lines of sh -c 'sleep 100 | cat | ... | cat', stopped as each
    cat waits to read: the shell makes each pipe as it starts the process
    that writes into it, and keeps the reading end as fd 3 for the next."""
    pipe = [f"pipe:[{10 + k}]" for k in range(cats)]
    command = "sleep 100" + " | cat" * cats
    lines = [f'1 execve("/bin/sh", ["sh", "-c", "{command}"], 0x1 /* 1 vars */) = 0',
             f"1 pipe2([3<{pipe[0]}>, 4<{pipe[0]}>], 0) = 0",
             "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
             f"2 dup2(4<{pipe[0]}>, 1</dev/pts/0>) = 1<{pipe[0]}>", f"2 close(3<{pipe[0]}>) = 0",
             f"2 close(4<{pipe[0]}>) = 0", '2 execve("/bin/sleep", ["sleep", "100"], 0x1) = 0',
             f"1 close(4<{pipe[0]}>) = 0"]
    for k in range(1, cats + 1):
        pid, before = 2 + k, pipe[k - 1]
        if k < cats:
            lines.append(f"1 pipe2([4<{pipe[k]}>, 5<{pipe[k]}>], 0) = 0")
        lines += [f"1 clone(child_stack=NULL, flags=SIGCHLD) = {pid}",
                  f"{pid} dup2(3<{before}>, 0</dev/null>) = 0<{before}>",
                  f"{pid} close(3<{before}>) = 0"]
        if k < cats:
            lines += [f"{pid} dup2(5<{pipe[k]}>, 1</dev/pts/0>) = 1<{pipe[k]}>",
                      f"{pid} close(4<{pipe[k]}>) = 0", f"{pid} close(5<{pipe[k]}>) = 0"]
        lines += [f'{pid} execve("/bin/cat", ["cat"], 0x1) = 0', f"1 close(3<{before}>) = 0"]
        if k < cats:
            lines += [f"1 close(5<{pipe[k]}>) = 0",
                      f"1 dup2(4<{pipe[k]}>, 3</dev/null>) = 3<{pipe[k]}>",
                      f"1 close(4<{pipe[k]}>) = 0"]
    lines.append("2 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=100, tv_nsec=0},  "
                 "<unfinished ...>")
    lines += [f"{2 + k} read(0<{pipe[k - 1]}>,  <unfinished ...>" for k in range(1, cats + 1)]
    lines.append("1 wait4(-1,  <unfinished ...>")
    return "".join(f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
                   for i, line in enumerate(lines))


class Recorded(unittest.TestCase):
    def test_every_recorded_run_agrees_with_its_trace_and_answers(self):
        # Each command as strace recorded it, and as the eBPF recorder did.
        kept = [(name, answer) for name, (_, answer) in COMMANDS.items()] + \
            [(f"ebpf-{name}", answer) for name, (_, answer) in COMMANDS.items()
             if f"ebpf-{name}" in recorded.ALL_RUNS]
        self.assertGreater(len(kept), len(COMMANDS))
        for name, answer in kept:
            with self.subTest(name):
                walk, found = replayed(name)
                # A replay of the tables, apart from any drawing: every
                # descriptor each call names is in them, as the trace says.
                self.assertEqual(steps.problems(walk.rows), [])
                self.assertEqual([u for s in walk.rows for u in s.effect.unknown], [])
                self.assertEqual(bool(found.waits), answer == "waits" or
                                 name.endswith("leak"))
                self.assertEqual(bool(found.leaks), answer == "leaks")
                self.assertTrue(walk.rows)

    def test_the_classic_hang_names_the_parents_descriptor(self):
        walk, found = replayed("hang")
        hang = walk.columns[0]
        (reader,) = [w for w in found.waits if w.what == "read"]
        self.assertEqual(reader.who, "wc")
        self.assertRegex(reader.sentence, r"^wc \(\d+\) waits in read\(0\) on pipe \[\d+\], "
                                          r"which holds no bytes\. 1 writing end is still "
                                          rf"open: hang \({hang}\) fd 4, from its pipe2 at ")
        self.assertEqual([(h.pid, h.fd) for h in reader.holders], [(hang, 4)])
        self.assertEqual(found.leaks, [])  # the parent made it: a hang, not a leak
        _, clean = replayed("fixed")
        self.assertTrue(clean.clean)
        # Where /proc could not say how many bytes are in the pipe, no
        # number is told.
        walk.model.things[reader.on].bytes_known = False
        (unknown,) = [w for w in waits.explain(walk.model, 0).waits if w.what == "read"]
        self.assertIn("how many bytes it holds is not to be read here", unknown.sentence)
        self.assertNotIn("holds no bytes", unknown.sentence)

    def test_a_leak_is_named_with_why_it_matters(self):
        _, found = replayed("leak")
        (leak,) = found.leaks
        self.assertEqual((leak.who, leak.fd), ("wc", 4))
        self.assertRegex(leak.sentence, r"^leak: wc \(\d+\) kept fd 4, the writing end of pipe "
                                        r"\[\d+\], across its exec at ")
        self.assertIn("a reader of the pipe never sees end of file", leak.sentence)
        # And the wait it makes: wc holds the only writer itself.
        (reader,) = [w for w in found.waits if w.what == "read"]
        self.assertEqual([(h.who, h.fd) for h in reader.holders], [("wc", 4)])
        _, unused = replayed("python-pass-fds-unused")
        self.assertEqual([(leak.who, "across its exec" in leak.sentence)
                          for leak in unused.leaks], [("true", True)])

    def test_what_each_kind_of_call_did_to_the_tables(self):
        walk, _ = replayed("close-range")
        child = next(s for s in walk.rows if s.event.name == "close_range" and
                     "CLOSE_RANGE_CLOEXEC" not in s.event.args)
        self.assertEqual([fd for _, fd in child.effect.removed], [3, 4])
        marked = next(s for s in walk.rows if "CLOSE_RANGE_CLOEXEC" in s.event.args)
        self.assertTrue(all(s.cloexec for s in marked.after.table_of(marked.pid).slots
                            if s.fd > 2))
        # Threads are folded into their process, and share its table.
        walk, _ = replayed("threads")
        self.assertEqual(len(walk.columns), 1)
        close = next(s for s in walk.rows if s.event.name == "close")
        self.assertNotEqual(close.event.pid, close.pid)  # the thread's own tid
        self.assertEqual(close.effect.after[1], 0)
        # posix_spawn: the child's dup2 and closes before its exec.
        walk, _ = replayed("posix-spawn")
        child = walk.columns[1]
        calls = [s.event.name for s in walk.rows if s.pid == child
                 and s.event.name in ("dup2", "close", "execve")]
        self.assertEqual(calls[:calls.index("execve") + 1], ["dup2", "close", "close", "execve"])
        # 2>&1: standard error is the pipe too.
        walk, _ = replayed("stderr-into-pipe")
        dup = next(s for s in walk.rows if s.event.name == "dup2" and s.event.value == 2)
        self.assertEqual(dup.effect.thing.kind, "pipe")
        # A FIFO between two processes: its waiting open counts already.
        walk, _ = replayed("fifo")
        begun = [s for s in walk.rows if s.begins and s.event.name == "openat"]
        self.assertTrue(begun)
        (fifo,) = [t for t in begun[0].after.things if t.kind == "fifo"]
        self.assertEqual(fifo.readers + fifo.writers, 1)

    def test_a_pipeline_reads_on_one_screen(self):
        for name in ("bash-pipeline", "dash-pipeline"):
            with self.subTest(name):
                walk, found = replayed(name)
                self.assertEqual([n[-1] for n in walk.names.values()][1:],
                                 sorted([n[-1] for n in walk.names.values()][1:],
                                        key=("ls", "grep", "wc").index))
                text = terminal.listing(walk, name, 120)
                self.assertLessEqual(len(text.splitlines()), 70)
                self.assertRegex(text.splitlines()[1], r"^\d+ calls that touch no pipe, FIFO "
                                                       r"or socket pair left out$")
                self.assertTrue(found.clean)

    def test_json_of_every_step_and_the_answer(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        out = os.path.join(folder, "hang.json")
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--from",
                               os.path.join(RUNS, "hang.trace"), "--json", out],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as text:
            data = json.load(text)
        self.assertEqual(data["version"], 2)
        walk, found = replayed("hang")
        self.assertEqual(len(data["steps"]), len(walk.rows))
        last = list(jsonstates.states(data))[-1]
        names = {p["pid"]: p["name"] for p in last["processes"]}
        self.assertEqual(sorted(names.values()), ["hang", "wc"])
        files = {f["id"]: f for f in last["files"]}
        wc = next(p for p in last["processes"] if p["name"] == "wc")
        hang = next(p for p in last["processes"] if p["name"] == "hang")
        pipe = files[next(s["file"] for s in wc["fds"] if s["fd"] == 0)]["object"]
        (thing,) = [o for o in last["objects"] if o["key"] == pipe]
        self.assertEqual((thing["kind"], thing["readers"], thing["writers"], thing["bytes"]),
                         ("pipe", 1, 1, 0))
        # hang's 4 is the writing end, its own open file; wc's 1 and hang's 1 share one.
        self.assertEqual(files[next(s["file"] for s in hang["fds"] if s["fd"] == 4)]["mode"],
                         "write")
        self.assertEqual({s["file"] for s in hang["fds"] if s["fd"] == 1},
                         {s["file"] for s in wc["fds"] if s["fd"] == 1})
        self.assertEqual((wc["blocked"], hang["blocked"]), ("read(0)", "wait4()"))
        (read,) = [w for w in data["diagnosis"]["waits"] if w["what"] == "read"]
        self.assertEqual([(h["who"], h["fd"]) for h in read["holders"]], [("hang", 4)])
        self.assertFalse(data["diagnosis"]["clean"])

    def test_the_answer_at_the_stop_folds_as_why_does(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        kept, out = os.path.join(folder, "chain.trace"), os.path.join(folder, "chain.json")
        with open(kept, "w", encoding="utf-8") as trace:
            trace.write(chain_trace(5))

        def answer(*more):
            done = subprocess.run([sys.executable, "-B", SCRIPT, "run", *more, "--from", kept],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            return " ".join(done.stdout.split("As the trace ends:")[1].split())

        folded = answer("--json", out)
        self.assertIn("5 cats, each waiting in read(0) on a pipe for the one before, which "
                      "holds a writing end as fd 1: cat (7) … cat (3). The chain ends at sleep "
                      "(2)", folded)
        self.assertIn("clock_nanosleep(), 5 cats (pids 3–7), each waiting in read(0) on a "
                      "pipe.", folded)
        # The first cat's writer is sleep, which never wrote: unlike the others.
        self.assertIn("sleep (2) fd 1, from its dup2 of fd 4 at 2.0 ms, kept across its exec "
                      "at 5.0 ms, and never used. cat (4) waits in read(0) on pipe [11], which "
                      "holds no bytes. 1 writing end is still open: cat (3) fd 1, from its dup2 "
                      "of fd 5 at 11.0 ms, kept across its exec at 14.0 ms, and never used. So "
                      "do 3 more cats, alike but for their pids, pipes' numbers and times (pids "
                      "5–7).", folded)
        every = answer("--all")
        for cat in range(3, 8):
            self.assertIn(f"cat ({cat}) waits in read(0) on pipe [{7 + cat}], which holds",
                          every)
        self.assertIn("cat (4) waits in read(0) on pipe [11] until cat (3)", every)
        self.assertNotIn("5 cats", every)
        # The JSON's answer is every one's, whatever the text folds.
        with open(out, encoding="utf-8") as text:
            diagnosis = json.load(text)["diagnosis"]
        self.assertEqual(len(diagnosis["waits"]), 7)
        for said in (diagnosis["summary"], diagnosis["waits_for"]["paragraph"]):
            self.assertNotIn("5 cats", said)
            self.assertNotIn("So do", said)
            self.assertIn("cat (4) waits in read(0) on pipe [11] until cat (3)", said)

    def test_a_trace_that_is_empty_or_holds_no_row(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        empty, bare, picture = (os.path.join(folder, n) for n in ("empty", "bare", "x.svg"))
        open(empty, "w").close()
        with open(bare, "w") as out:
            out.write("1 1.000000 getpid() = 1 <0.000001>\n")
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--check", "--from", empty],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr),
                         (2, f"walkthrough: {empty} holds no trace: not one line of strace's\n"))
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--from", bare, "--svg",
                               picture], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(picture) as svg:
            self.assertIn("Nothing waits on a pipe", svg.read())
        # With no word of what the trace's first process was given, 1 and 2
        # are two open files, each named as the trace names it.
        walk = steps.build(recorded.reader.parse([
            '1 1.0 write(1</t/out>, "x", 1) = 1 <0.1>\n',
            '1 1.1 write(2</dev/pts/3>, "y", 1) = 1 <0.1>\n']), fold=True)
        table = moment.snapshot(walk.model).table_of(1)
        self.assertEqual([(s.fd, s.name) for s in table.slots],
                         [(0, "given 0"), (1, "out"), (2, "terminal")])
        self.assertNotEqual(table.slot(1).description, table.slot(2).description)

    def test_the_run_is_drawn_as_the_scenarios_are(self):
        walk, found = replayed("hang")
        picture = svg.svg(walk, "the pipes", "./hang", tuple(steps.causes(walk.rows)),
                           found.text())
        self.assertIn("which holds no bytes", picture)
        self.assertRegex(picture, r">hang \d+<")  # columns named with their pids


class Live(unittest.TestCase):
    def setUp(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def walkthrough(self, *args, timeout=60):
        # Wide, so that a sentence of the answer stays on one line to be matched.
        return subprocess.run([sys.executable, "-B", SCRIPT, *args], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, env={**os.environ, "TMPDIR": self.folder,
                                                    "COLUMNS": WIDE})

    def left_running(self):
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink(f"/proc/{pid}/cwd").startswith(self.folder):
                    found.append(pid)
            except OSError:
                pass
        return found

    def need(self, program):
        path = os.path.join(BUILT, program)
        if not BUILT or not os.access(path, os.X_OK):
            self.skipTest(f"the small C programs are not built here ({BUILT or 'no folder'})")
        return path

    def test_commands_nobody_here_wrote(self):
        for name, command in LIVE.items():
            with self.subTest(name):
                if shutil.which(command[0]) is None:
                    self.skipTest(f"{command[0]} is not installed")
                done = self.walkthrough("run", "--check", "--timeout", "10", "--", *command)
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)
                self.assertIn("Nothing waits on a pipe, FIFO or socket pair, and no process "
                              "carried an end it never used.", done.stdout)
                self.assertEqual(done.stderr, "")
                self.assertEqual(self.left_running(), [])

    def test_the_classic_hang_is_stopped_and_named(self):
        hang = self.need("hang")
        done = self.walkthrough("run", "--check", "--timeout", "1", "--", hang)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Still running after 1 s: stopped, with every process it started.",
                      done.stdout)
        self.assertRegex(done.stdout, r"wc \(\d+\) waits in read\(0\) on pipe \[\d+\], which "
                                      r"holds no bytes\. 1 writing end is still open: hang "
                                      r"\(\d+\) fd 4, from its pipe2 at ")
        self.assertEqual(self.left_running(), [])
        done = self.walkthrough("run", "--check", "--", self.need("fixed"))
        self.assertEqual(done.returncode, 0, done.stdout[-1000:])

    def test_each_kind_of_wait_is_named(self):
        cases = [
            ("a writer on a full pipe whose reader does not read",
             ["sh", "-c", "yes | sleep 5"],
             r"yes \(\d+\) waits in write\(1\) on pipe \[\d+\]: it holds 65,536 of its 65,536 "
             r"bytes, full, and its readers do not read\. 1 reading end is open: sleep "
             r"\(\d+\) fd 0, "),
            ("an open of a FIFO that waits for the other side",
             ["sh", "-c", "mkfifo f; cat f"],
             r"cat \(\d+\) waits in its open of f for reading, begun at .*: a FIFO's open waits "
             r"until a writer opens it too, and no process has it open for writing\."),
            ("a read on a socket pair whose other end is held",
             ["/usr/bin/python3", "-I", "-S", "-c",
              "import socket; a, b = socket.socketpair(); a.recv(1)"],
             r"python3 \(\d+\) waits in recvfrom\(3\) on socket pair \[\d+\]\+\[\d+\], which "
             r"holds no bytes for it\. 1 descriptor of the other end is still open: python3 "
             r"\(\d+\) fd 4, from its socketpair at "),
        ]
        for name, command, said in cases:
            with self.subTest(name):
                if shutil.which(command[0]) is None:
                    self.skipTest(f"{command[0]} is not installed")
                done = self.walkthrough("run", "--check", "--timeout", "1", "--", *command)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stdout, said)
                self.assertEqual(self.left_running(), [])

    def test_why_reads_the_same_tables_as_the_trace(self):
        hang = self.need("hang")
        seen = {}

        def look(strace):
            command = next(p for p in traced.descendants(strace) if traced.comm(p) == "hang")
            seen["proc"] = live_tree(command)
            seen["pids"] = list(seen["proc"])

        here = os.getcwd()
        os.chdir(self.folder)
        try:
            result = traced.run_command([hang], 1, on_stop=look)
        finally:
            os.chdir(here)
        walk = steps.build(result.events, given=result.given, known=result.kinds, fold=True)
        model = _tables(moment.snapshot(walk.model), walk.model, seen["pids"])
        self.assertEqual(sorted(model), sorted(seen["proc"]))
        for pid in model:
            with self.subTest(pid=pid):
                self.assertEqual(model[pid], seen["proc"][pid])
        self.assertEqual(len(model), 2)  # hang and wc

    def test_why_names_what_keeps_a_live_pipeline_waiting(self):
        hang = self.need("hang")
        running = subprocess.Popen([hang], cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + 10
            while not any(traced.comm(p) == "wc" and "pipe_read" in traced.wchan(p)
                          for p in traced.descendants(running.pid)):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            done = self.walkthrough("why", str(running.pid))
            picture = os.path.join(self.folder, "why.svg")
            drawn = self.walkthrough("why", "--svg", picture, str(running.pid))
        finally:
            os.killpg(running.pid, signal.SIGKILL)
            running.wait()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, rf"wc \(\d+\) waits in read\(0\) on pipe \[\d+\], which "
                                      rf"holds no bytes\. 1 writing end is still open: hang "
                                      rf"\({running.pid}\) fd 4")
        self.assertRegex(done.stdout, rf"hang \({running.pid}\) waits in wait4 for its child")
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        with open(picture, encoding="utf-8") as svg:
            text = svg.read()
        self.assertTrue(text.startswith("<svg "))
        self.assertIn("which holds no bytes", text)
        self.assertRegex(text, rf">hang {running.pid}<")

    def test_names_that_are_not_ascii(self):
        # strace writes them as octal escapes; the folder and the FIFO are
        # found, and named, as the file system has them.
        folder = os.path.join(self.folder, "café")
        os.mkdir(folder)
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--timeout", "1", "--", "sh",
                               "-c", "mkfifo fé; cat fé"], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "TMPDIR": self.folder, "COLUMNS": WIDE})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"cat \(\d+\) waits in its open of fé for reading, begun "
                                      r"at .*: a FIFO's open waits until a writer opens it too")
        self.assertNotIn("\\303", done.stdout)
        self.assertEqual(self.left_running(), [])

    def test_a_kept_trace_answers_as_the_run_did(self):
        kept = os.path.join(self.folder, "kept")
        command = ["sh", "-c", "mkfifo f; cat f"]
        live = self.walkthrough("run", "--timeout", "1", "--trace", kept, "--", *command)
        again = self.walkthrough("run", "--from", kept)
        self.assertEqual((live.returncode, again.returncode), (0, 0), live.stderr + again.stderr)
        waited = r"cat \(\d+\) waits in its open of f for reading, begun at .*: a FIFO's " \
                 r"open waits until a writer opens it too, and no process has it open for writing"
        self.assertRegex(live.stdout, waited)
        self.assertRegex(again.stdout, waited)
        self.assertEqual(again.stdout.splitlines()[0], "sh -c 'mkfifo f; cat f'")
        listing = live.stdout.split("\nwhat it printed:")[0].rstrip("\n")
        self.assertEqual(listing, again.stdout.split("\n\nStill running")[0].rstrip("\n"))
        self.assertIn("Still running after 1 s", again.stdout)

    def test_a_command_line_that_cannot_be_used(self):
        for args, line in ((["run"], "a command to run, after --, or --from FILE"),
                           (["run", "--from", "x", "--", "true"],
                            "--from shows a run kept before: give it no command")):
            with self.subTest(args):
                done = self.walkthrough(*args)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.rstrip().endswith(line), done.stderr)
        done = self.walkthrough("why", "999999999")
        self.assertEqual((done.returncode, done.stderr), (2, "walkthrough: no process "
                                                             "999999999\n"))




class WhyNow(unittest.TestCase):
    """why on processes of kinds a trace never shows: kernel threads,
    sleepers, zombies, and a tree this user cannot see all of."""

    def why(self, *args, user=None, columns="1000"):
        command = [sys.executable, "-B", SCRIPT, "why", *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + \
                command
        environment = {**os.environ, "COLUMNS": columns}
        if columns is None:
            environment.pop("COLUMNS")
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, cwd="/", env=environment)

    def started(self, code):
        """A Python process running `code`, ended when the test is."""
        process = subprocess.Popen([sys.executable, "-I", "-S", "-c", code],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(lambda: (os.killpg(process.pid, signal.SIGKILL), process.wait(),
                                 process.stdout.close()))
        line = process.stdout.readline().split()  # the pids it tells, once it is ready
        time.sleep(0.2)
        return process.pid, [int(p) for p in line]

    def test_a_kernel_thread_a_sleeper_and_a_zombie(self):
        done = self.why("2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("waits in read(0)", done.stdout)  # syscall 0 is no call of theirs
        pid, (child,) = self.started(
            "import os, sys, time\n"
            "child = os.fork()\n"
            "if child == 0: os._exit(0)\n"
            "print(child, flush=True); time.sleep(60)")
        done = self.why(str(pid))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"python3 ({pid}) waits in clock_nanosleep().", done.stdout)
        self.assertNotIn("clock_nanosleep(0)", done.stdout)
        self.assertNotIn(" µs", done.stdout)  # /proc tells no call's start
        self.assertNotIn("wait for it", done.stdout)  # no other process does
        self.assertIn(f"({child}) has ended, and waits for its parent to reap it", done.stdout)
        # A child that has ended is none that a wait for a signal waits for.
        pid, _ = self.started(
            "import os, signal\n"
            "child = os.fork()\n"
            "if child == 0: os._exit(0)\n"
            "print(child, flush=True); signal.pause()")
        done = self.why(str(pid))
        self.assertIn(f"python3 ({pid}) waits in pause().", done.stdout)
        self.assertNotIn("such as the end", done.stdout)

    def waiting(self, command, folder, name, wchan):
        """`command` run in `folder`, once its process `name` (None: any) waits
        in `wchan`."""
        running = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(running.pid, signal.SIGKILL), running.wait()))
        deadline = time.monotonic() + 10
        while True:
            found = [p for p in [running.pid] + traced.descendants(running.pid)
                     if name in (None, traced.comm(p)) and wchan in traced.wchan(p)]
            if found:
                return running.pid, found[0]
            self.assertLess(time.monotonic(), deadline, f"{name} never waits in {wchan}")
            time.sleep(0.01)

    def test_a_wait_for_a_signal_waits_for_the_child_that_runs(self):
        if shutil.which("timeout") is None:
            self.skipTest("timeout (coreutils) is not installed")
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkfifo(os.path.join(folder, "ff"))
        # No process opens the FIFO for writing: cat's open waits, and
        # timeout waits for a signal, the one its child's end would send.
        parent, child = self.waiting(["timeout", "20", "cat", "ff"], folder, "cat",
                                     "wait_for_partner")
        done = self.why(str(parent))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, rf"timeout \({parent}\) waits in (rt_sigsuspend|pause|"
                                      rf"rt_sigtimedwait)\(\) for a signal, such as the end "
                                      rf"of its child cat \({child}\)\. The chain ends at cat "
                                      rf"\({child}\), which waits in its open of ff for a "
                                      r"writer, and no process has it open for writing")
        self.assertIn("The fix: open ff for writing in another process, or open it with "
                      "O_RDWR in cat.", done.stdout)
        self.assertIn(f"cat ({child}) waits in its open of ff for reading: a FIFO's open "
                      "waits until a writer opens it too", done.stdout)
        self.assertNotIn("the others wait for it", done.stdout)

    def test_a_chain_of_like_readers_is_told_in_one_sentence(self):
        if not all(shutil.which(p) for p in ("sh", "sleep", "cat")):
            self.skipTest("needs sh, sleep and cat")
        running = subprocess.Popen(["sh", "-c", "sleep 100 | cat | cat | cat | cat"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(running.pid, signal.SIGKILL), running.wait()))
        deadline = time.monotonic() + 10
        while True:
            tree = traced.descendants(running.pid)
            cats = sorted(p for p in tree if traced.comm(p) == "cat" and
                          ("pipe_read" in traced.wchan(p) or "pipe_wait" in traced.wchan(p)))
            sleeper = [p for p in tree if traced.comm(p) == "sleep"]
            if len(cats) == 4 and sleeper:
                break
            self.assertLess(time.monotonic(), deadline, "the cats never all wait to read")
            time.sleep(0.01)
        # Which cat is last in the pipeline: the one whose output is no pipe.
        last = next(p for p in cats if not os.readlink(f"/proc/{p}/fd/1").startswith("pipe:"))
        first = next(p for p in cats if os.readlink(f"/proc/{p}/fd/0") ==
                     os.readlink(f"/proc/{sleeper[0]}/fd/1"))
        done = self.why(str(running.pid), columns=None)  # piped: 80 columns
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLessEqual(max(map(len, done.stdout.splitlines())), 80, done.stdout)
        flat = " ".join(done.stdout.split())
        self.assertIn(f"4 cats, each waiting in read(0) on a pipe for the one before, which "
                      f"holds a writing end as fd 1: cat ({last}) … cat ({first}). The chain "
                      f"ends at sleep ({sleeper[0]}), which waits in clock_nanosleep()", flat)
        others = sorted(set(cats) - {last})
        self.assertIn(f"3 processes like cat {others[0]} (pids {others[0]}", flat)
        done = self.why("--all", str(running.pid))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("4 cats", done.stdout)
        for cat in cats:
            self.assertIn(f"\ncat {cat}, which waits in read(0)", done.stdout)
            self.assertIn(f"cat ({cat}) waits in read(0) on pipe [", done.stdout)

    def test_each_kind_of_wait_is_read_from_proc(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkfifo(os.path.join(folder, "f"))
        cases = [
            # name, command, the process that waits and its wchan, what why says
            ("a write on a full pipe whose reader does not read", "yes | sleep 30",
             "yes", "pipe_write",
             r"yes \(\d+\) waits in write\(1\) on pipe \[\d+\]: it holds 65,536 of its 65,536 "
             r"bytes, full, and its readers do not read\. 1 reading end is open: sleep "
             r"\(\d+\) fd 0, "),
            ("an open of a FIFO for writing", "echo x > f", "sh", "wait_for_partner",
             r"sh \(\d+\) waits in its open of f for writing: a FIFO's open waits until a "
             r"reader opens it too, and no process has it open for reading\."),
            ("a write on a pipe made smaller", [sys.executable, "-I", "-S", "-c",
                                               "import fcntl, os\n"
                                               "r, w = os.pipe()\n"
                                               "fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)\n"
                                               "os.write(w, bytes(4096)); os.write(w, b'x')"],
             None, "pipe_write",
             r"waits in write\(4\) on pipe \[\d+\]: it holds 4,096 of its 4,096 bytes, full"),
        ]
        for name, command, waiter, wchan, said in cases:
            with self.subTest(name):
                command = ["sh", "-c", command] if isinstance(command, str) else command
                parent, _ = self.waiting(command, folder, waiter, wchan)
                done = self.why(str(parent))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, said)

    def test_every_call_that_can_wait_is_read_by_its_number(self):
        header = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"
        if platform.machine() != "x86_64" or not os.path.exists(header):
            self.skipTest("needs x86-64 and its kernel headers (Debian package linux-libc-dev)")
        with open(header, encoding="utf-8") as text:
            numbers = {m[1]: int(m[2]) for m in re.finditer(r"#define __NR_(\w+) (\d+)",
                                                            text.read())}
        for name in sorted(calls.WAITED):
            if name in numbers:  # some are another architecture's (sigsuspend)
                with self.subTest(name):
                    self.assertEqual(proc.SYSCALLS.get(numbers[name]), name)
        self.assertEqual({n: numbers.get(name) for n, name in proc.SYSCALLS.items()},
                         {n: n for n in proc.SYSCALLS})

    def test_a_read_on_a_socket_pair_names_the_other_end(self):
        pid, _ = self.started("import socket\n"
                              "a, b = socket.socketpair()\n"
                              "print(flush=True); a.recv(1)")
        done = self.why(str(pid))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, rf"python3 \({pid}\) waits in recvfrom\(3\) on socket "
                                      r"pair \[\d+\]\+\[\d+\], which holds no bytes for it\. 1 "
                                      rf"descriptor of the other end is still open: python3 "
                                      rf"\({pid}\) fd 4")

    def test_a_process_that_ends_as_it_is_read_holds_nothing(self):
        # Two pids that have just ended, one in the tree and one outside:
        # /proc answers ENOENT for each, as for a process gone mid-scan.
        gone = []
        for _ in range(2):
            child = os.fork()
            if child == 0:
                os._exit(0)
            os.waitpid(child, 0)
            gone.append(child)
        pid, _ = self.started("print(flush=True); import time; time.sleep(60)")
        table = {**proc.parents(), gone[0]: pid, gone[1]: 1}
        with unittest.mock.patch.object(proc, "parents", return_value=table):
            seen = proc.look(pid)
        self.assertEqual((seen.pids, seen.unread, seen.hidden_others, seen.unseen),
                         ([pid], [], 0, 0))
        self.assertNotIn(gone[0], seen.model.processes)
        said = verbs.unread_lines(seen)
        self.assertIn(f"process {gone[0]} ended while being read: it holds nothing", said)
        self.assertFalse([line for line in said if "could not" in line], said)
        with unittest.mock.patch.object(proc, "parents", return_value={gone[0]: 1}):
            self.assertRaisesRegex(LookupError, f"no process {gone[0]}", proc.look, gone[0])
        # Only a refusal is a process that could not be read, counted rightly.
        seen.hidden_others = 1
        self.assertIn("could not look in 1 other process for the other ends (not this "
                      "user's)", verbs.unread_lines(seen))

    def test_kcmp_goes_on_past_a_process_that_has_gone(self):
        asking = proc.Asking()
        if asking.libc is None:
            self.skipTest("no C library to call kcmp through")
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        if proc.Asking().same_file(os.getpid(), r, os.getpid(), r) is None:
            self.skipTest("kcmp is refused here")
        # The first kcmp of a look finds its process gone: the next still asks.
        self.assertIsNone(asking.same_file(999999999, 0, os.getpid(), r))
        self.assertTrue(asking.same_file(os.getpid(), r, os.getpid(), r))
        self.assertFalse(asking.same_file(os.getpid(), r, os.getpid(), w))

    def test_what_this_user_cannot_see_is_not_said_to_be_none(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root (and setpriv), to be a reader whose writer is root's")
        # root keeps the writing end; its child, nobody, waits to read.
        pid, (child,) = self.started(
            "import os, sys, time\n"
            "r, w = os.pipe()\n"
            "child = os.fork()\n"
            "if child == 0:\n"
            "    os.dup2(r, 0); os.close(r); os.close(w); os.setgid(65534); os.setuid(65534)\n"
            "    os.execv('/bin/cat', ['cat'])\n"
            "os.close(r); print(child, flush=True); time.sleep(60)")
        done = self.why(str(child), user=65534)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("waits in read(", done.stdout)
        self.assertNotIn("about to see end of file", done.stdout)
        self.assertIn("could not be, and may hold one", done.stdout)
        self.assertRegex(done.stdout, r"readers at least 1.*writers at least 0")


if __name__ == "__main__":
    unittest.main()
