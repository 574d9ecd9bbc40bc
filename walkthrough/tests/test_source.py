"""The line of the source that made each call: strace -k's frames read
and kept with their call, the program's own frame found among them, the
lines named in `run`'s rows and answer, kept in a kept trace, and said
to be unknown for a program built without -g and for a script."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import recorded
from recorded import reader, traced

from walkthrough.events import sourcelines  # noqa: E402
from walkthrough.views import waits  # noqa: E402

SCRIPT = recorded.SCRIPT
BUILT = os.environ.get("WALKTHROUGH_COMMANDS", "")
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"

# What strace -f -ttt -T -y -k writes: a call's frames follow the line
# that ends it, which for a split call is its resumed line.
TRACE = f"""\
100 1.000000 pipe2([3<pipe:[7]>, 4<pipe:[7]>], 0) = 0 <0.000010>
 > {LIBC}(__pipe+0x9) [0xf8b09]
 > /tmp/hang(main+0xf) [0x11bd]
 > {LIBC}(__libc_start_main+0x85) [0x27305]
 > /tmp/hang(_start+0x21) [0x10e1]
101 1.000100 read(3<pipe:[7]>,  <unfinished ...>
100 1.000200 write(4<pipe:[7]>, "x", 1 <unfinished ...>
101 1.000300 <... read resumed>"x", 16) = 1 <0.000200>
 > {LIBC}(read+0xd) [0xf82ad]
 > /usr/bin/wc() [0x7206]
100 1.000400 <... write resumed>) = 1 <0.000200>
 > {LIBC}(__write+0x10) [0xf8350]
 > /tmp/hang(main+0x49) [0x1251]
100 1.000500 wait4(-1,  <unfinished ...>
101 1.000600 --- SIGTERM {{si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0}} ---
 > {LIBC}(read+0xd) [0xf82ad]
100 1.000700 <... wait4 resumed>NULL, 0, NULL) = ? ERESTARTSYS (To be restarted if SA_RESTART is set) <0.000200>
 > {LIBC}(wait4+0x13) [0xd3bd3]
 > /tmp/hang(main+0xbf) [0x1268]
100 1.000800 --- SIGURG {{si_signo=SIGURG, si_code=SI_USER, si_pid=1, si_uid=0}} ---
 > {LIBC}(wait4+0x13) [0xd3bd3]
"""

# What a kept trace's header says of the objects in those frames.
KEPT = {"objects": {LIBC: "library", "/tmp/hang": "lines", "/usr/bin/wc": "none",
                    "/usr/bin/bash": "script"},
        "places": {"/tmp/hang": {"0x11bd": ["/src/hang.c", 7, "if (pipe(p) != 0) return 1;"],
                                 "0x1251": ["/src/hang.c", 16, ""],
                                 "0x1268": ["/src/hang.c", 17, "wait(0);"]}}}


class Frames(unittest.TestCase):
    def test_each_form_of_a_frame(self):
        cases = [
            (f"{LIBC}(__pipe+0x9) [0xf8b09]", (LIBC, "__pipe+0x9", 0xf8b09)),
            ("/usr/bin/wc() [0x7206]", ("/usr/bin/wc", "", 0x7206)),
            ("/usr/bin/wc(+0x0) [0x2f31]", ("/usr/bin/wc", "+0x0", 0x2f31)),
            # A demangled C++ name, and a folder with a bracket in its name.
            ("/opt/a(b)/x(ns::f(int, (anonymous namespace)::T)+0x10) [0x20]",
             ("/opt/a(b)/x", "ns::f(int, (anonymous namespace)::T)+0x10", 0x20)),
            ("backtracing_error [0x7f00]", ("backtracing_error", "", 0x7f00)),
            ("unexpected_backtracing_error", ("unexpected_backtracing_error", "", None)),
            ("/usr/li", ("/usr/li", "", None)),  # strace ended as it wrote it
        ]
        for text, frame in cases:
            with self.subTest(text):
                self.assertEqual(reader.frame(text), frame)

    def test_frames_go_with_the_line_that_ends_the_call(self):
        events = reader.parse(TRACE.splitlines(True))
        stacks = {(e.pid, e.kind, e.name): [reader.frame(f)[0] for f in e.stack]
                  for e in events}
        self.assertEqual(stacks[100, "call", "pipe2"], [LIBC, "/tmp/hang", LIBC, "/tmp/hang"])
        # Not the write begun on the line before: the read that line resumed.
        self.assertEqual(stacks[101, "call", "read"], [LIBC, "/usr/bin/wc"])
        self.assertEqual(stacks[100, "call", "write"], [LIBC, "/tmp/hang"])
        self.assertEqual(stacks[101, "signal", "SIGTERM"], [LIBC])
        self.assertEqual(stacks[100, "signal", "SIGURG"], [LIBC])
        self.assertEqual(len(events), 6)

    def test_a_call_still_waiting_at_the_stop_keeps_the_frames_shown_after_it(self):
        kept = traced.cut(TRACE, 1.00065)
        self.assertNotIn("resumed>NULL", kept)
        self.assertNotIn("SIGURG", kept)
        events = reader.parse(kept.splitlines(True))
        wait4 = next(e for e in events if e.name == "wait4")
        self.assertTrue(wait4.pending)
        self.assertEqual([reader.frame(f)[2] for f in wait4.stack], [0xd3bd3, 0x1268])
        # A call that strace wrote whole on the line it began on, as no
        # other line came between, but that returned only after the stop.
        whole = f"""\
101 1.000100 read(0<pipe:[7]>, 0x7ffe, 16320) = ? ERESTARTSYS (To be restarted if SA_RESTART is set) <0.000900>
 > {LIBC}(read+0xd) [0xf82ad]
 > /usr/bin/wc() [0x7206]
101 1.001000 --- SIGURG {{si_signo=SIGURG, si_code=SI_USER, si_pid=1, si_uid=0}} ---
"""
        for stop, pending in ((1.0005, True), (1.0010, False)):
            with self.subTest(stop=stop):
                read = reader.parse(traced.cut(whole, stop).splitlines(True))[0]
                self.assertEqual((read.pending, read.interrupted), (pending, not pending))
                self.assertEqual(len(read.stack), 2)
        # A trace without frames is cut as before.
        plain = "".join(line for line in TRACE.splitlines(True) if not line.startswith(" > "))
        self.assertEqual(traced.cut(plain, 1.00065), "".join(plain.splitlines(True)[:7]))


class Places(unittest.TestCase):
    def placed(self, stack_lines, kept=None):
        event = reader.parse(["100 1.0 close(3) = 0 <0.000010>\n"] +
                             [f" > {line}\n" for line in stack_lines])[0]
        lines = sourcelines.Lines(kept or KEPT)
        lines.resolve([event])
        return event, lines

    def test_the_first_frame_of_the_program_that_has_a_line(self):
        cases = [
            ("a dynamic program: past the C library's frames",
             [f"{LIBC}(__pipe+0x9) [0xf8b09]", "/tmp/hang(main+0xf) [0x11bd]",
              "/tmp/hang(_start+0x21) [0x10e1]"], "hang.c:7: if (pipe(p) != 0) return 1;"),
            ("a static one: its C library has no lines, its main has",
             ["/tmp/hang(__pipe+0x9) [0x5000]", "/tmp/hang(main+0xf) [0x11bd]"],
             "hang.c:7: if (pipe(p) != 0) return 1;"),
            ("a line whose text is not known", ["/tmp/hang(main+0x49) [0x1251]"], "hang.c:16"),
            ("a frame strace could not unwind", ["backtracing_error [0x7f00]"], ""),
            ("a program without a line table", ["/usr/bin/wc() [0x7206]",
                                                "/tmp/hang(main+0xf) [0x11bd]"], ""),
            ("an interpreter", ["/usr/bin/bash() [0x4000]"], ""),
        ]
        for name, stack, said in cases:
            with self.subTest(name):
                event, _ = self.placed(stack)
                self.assertEqual(sourcelines.row(event), said)
                self.assertEqual(sourcelines.at(event), said.split(": ")[0])

    def test_what_is_not_known_is_said_once(self):
        event, lines = self.placed(["/usr/bin/wc() [0x7206]"])
        lines.resolve([event, event])
        other, _ = self.placed(["/usr/bin/bash() [0x4000]"])
        lines.resolve([other])
        self.assertEqual(lines.said(), [
            "wc (/usr/bin/wc): its source lines are not known (built without -g).",
            "bash (/usr/bin/bash) runs a script: which of its lines made each call is not "
            "known (the interpreter's own C lines are not the script's)."])

    def test_the_answer_names_the_line(self):
        event, _ = self.placed(["/tmp/hang(main+0xf) [0x11bd]"])
        event.start = 1.0012
        self.assertEqual(waits.Clock(1.0).at(event), "1.2 ms (hang.c:7)")
        event.place = None
        self.assertEqual(waits.Clock(1.0).at(event), "1.2 ms")


class Programs(unittest.TestCase):
    """What a file's ELF header and sections say, on programs built here."""

    def test_a_program_is_told_by_its_line_table(self):
        cc = shutil.which("cc")
        if cc is None:
            self.skipTest("no C compiler (Debian package gcc)")
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(folder, "p.c")
        with open(source, "w") as out:
            out.write("int f(void) { return 1; }\nint main(void) { return f() - 1; }\n")
        built = {"lines": ["-g"], "none": [], "static": ["-g", "-static-pie"],
                 "library": ["-g", "-shared", "-fPIC"]}
        for name, flags in built.items():
            done = subprocess.run([cc, *flags, "-o", os.path.join(folder, name), source],
                                  capture_output=True, timeout=60)
            if done.returncode != 0:
                self.skipTest(f"cc {' '.join(flags)} fails here: {done.stderr[-200:]!r}")
        shutil.copy2(os.path.join(folder, "lines"), os.path.join(folder, "stripped"))
        subprocess.run(["strip", os.path.join(folder, "stripped")], check=True, timeout=60)
        with open(os.path.join(folder, "script"), "w") as out:
            out.write("#!/bin/sh\ntrue\n")
        without = "{0} ({1}/{0}): its source lines are not known (built without -g)."
        cases = [("./lines", (True, ""), sourcelines.LINES),
                 ("./static", (True, ""), sourcelines.LINES),
                 ("./none", (False, without.format("none", folder)), sourcelines.NONE),
                 ("./stripped", (False, without.format("stripped", folder)), sourcelines.NONE),
                 ("./library", (False, ""), sourcelines.LIBRARY),
                 ("./script", (False, "script is a script: which of its lines made each call "
                                      "is not known (the interpreter's own C lines are not "
                                      "the script's)."), None),
                 ("./gone", (False, ""), sourcelines.GONE)]
        for word, ahead, kind in cases:
            with self.subTest(word):
                if ahead[0] and shutil.which("addr2line") is None:
                    self.skipTest("addr2line is not installed (Debian package binutils)")
                self.assertEqual(sourcelines.ahead([word], folder), ahead)
                if kind is not None:
                    self.assertEqual(sourcelines.Lines().kind(os.path.join(folder, word[2:])),
                                     kind)
        self.assertEqual(sourcelines.ahead(["sh", "-c", "true"], folder)[1][:3], "sh ")


class Live(unittest.TestCase):
    """hang built with -g (the build's commands/) under `run`."""

    def setUp(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        hang = os.path.join(BUILT, "hang")
        if not BUILT or not os.access(hang, os.X_OK):
            self.skipTest(f"the small C programs are not built here ({BUILT or 'no folder'})")
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A copy of its own, which the test may take away.
        self.hang = os.path.join(self.folder, "hang")
        shutil.copy2(hang, self.hang)

    def walkthrough(self, *args):
        return subprocess.run([sys.executable, "-B", SCRIPT, *args], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, env={**os.environ, "TMPDIR": self.folder,
                                               "COLUMNS": "1000"})  # a sentence a line

    def test_hang_names_its_lines_in_its_rows_and_its_answer(self):
        kept = os.path.join(self.folder, "kept")
        done = self.walkthrough("run", "--timeout", "1", "--trace", kept, "--", self.hang)
        self.assertEqual(done.returncode, 0, done.stderr)
        listing, answer = done.stdout.split("\nwhat it printed:")
        self.assertTrue(answer.startswith(" nothing\n"), answer)  # nor strace's words
        self.assertRegex(listing, r"\n +hang\.c:7: if \(pipe\(p\) != 0\) return 1;\n +0 +hang ")
        # The child's wiring is one row, under the lines of each of its
        # calls; its dup2 a row of its own where hang's write came between.
        self.assertRegex(listing, r"\n +hang\.c:11: close\(p\[1\]\);\n(?: +hang\.c:\d+: .*\n)* "
                                  r"+\d+ +child \d+ +(?:dup2\(3, 0\), )?close\(3\), close\(4\)")
        self.assertRegex(answer, r"1 writing end is still open: hang \(\d+\) fd 4, from its "
                                 r"pipe2 at \S+ µs \(hang\.c:7\) and never closed\.")
        self.assertEqual(len(re.findall(r"wc \(\S+\): its source lines are not known \(built "
                                        r"without -g\)\.", answer)), 1)
        # The call that waits at the stop has its line too.
        wait4 = next(e for e in traced.kept(kept).events if e.name == "wait4")
        self.assertTrue(wait4.pending)
        self.assertEqual(sourcelines.at(wait4), "hang.c:17")

        again = self.walkthrough("run", "--from", kept)
        self.assertEqual(again.stdout.split("\n\nStill running")[0], listing.rstrip("\n"))
        os.remove(self.hang)  # the header holds the lines: no binary is needed
        self.assertEqual(self.walkthrough("run", "--from", kept).stdout, again.stdout)

        # Without what the header found, and without the binary.
        with open(kept, encoding="utf-8") as trace:
            header, rest = trace.read().split("\n", 1)
        data = json.loads(header[len(traced.calls.HEADER):])
        del data["source"]
        with open(kept, "w", encoding="utf-8") as trace:
            trace.write(traced.calls.HEADER + json.dumps(data) + "\n" + rest)
        bare = self.walkthrough("run", "--from", kept)
        self.assertNotIn("hang.c:", bare.stdout)
        self.assertIn(f"hang ({self.hang}) is no longer there: its source lines are not "
                      "known.", bare.stdout)

    def test_no_source_names_no_line_and_runs_strace_without_k(self):
        kept = os.path.join(self.folder, "kept")
        done = self.walkthrough("run", "--no-source", "--timeout", "1", "--trace", kept, "--",
                                self.hang)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(".c:", done.stdout)
        self.assertNotIn("source lines", done.stdout)
        with open(kept, encoding="utf-8") as trace:
            self.assertFalse(any(line.startswith(" > ") for line in trace))
        self.assertNotIn(".c:", self.walkthrough("run", "--no-source", "--from", kept).stdout)

    def test_a_script_says_its_lines_are_not_known(self):
        script = os.path.join(self.folder, "pipeline")
        with open(script, "w") as out:
            out.write("#!/bin/sh\necho hi | cat\n")
        os.chmod(script, 0o755)
        not_known = "which of its lines made each call is not known (the interpreter's own " \
                    "C lines are not the script's)."
        cases = [(["--", "sh", "-c", "echo hi | cat"], r"\nsh \(\S+\) runs a script: "),
                 (["--", "./pipeline"], r"\npipeline is a script: "),
                 # Asked for in every program, the lines of sh are still not the script's.
                 (["--source", "--", "sh", "-c", "echo hi | cat"],
                  r"\n\S*sh \(\S+\) runs a script: ")]
        for command, said in cases:
            with self.subTest(command):
                done = self.walkthrough("run", "--timeout", "5", *command)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, said + re.escape(not_known) + "\n")
                self.assertNotRegex(done.stdout, r"\.c:\d")


if __name__ == "__main__":
    unittest.main()
