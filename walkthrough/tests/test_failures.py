"""What goes wrong around a run ends in one line naming it and a status
that is not 0, before anything is traced where it can be seen before, and
leaves no file half written."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import recorded

SCRIPT = recorded.SCRIPT
WRAPPER = os.path.join(recorded.CODE, "walkthrough.sh")
# The suite names the programs to run; "" where there are none to trace.
BUILT = os.environ.get("WALKTHROUGH_PROGRAMS",
                       os.path.join(recorded.CODE, "..", "build", "bin"))


def small_files():
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))


def can_trace():
    from walkthrough.run import traced
    return traced.cannot_trace()


class Failures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.empty = os.path.join(self.folder, "empty")
        os.mkdir(self.empty)
        self.out = os.path.join(self.folder, "out")
        os.mkdir(self.out)

    def walkthrough(self, *args, command=None, env=None, preexec=None):
        command = command or [sys.executable, "-B", SCRIPT]
        return subprocess.run(command + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, preexec_fn=preexec,
                              env={**os.environ, **(env or {})})

    def assertOneLine(self, done, status, line):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertEqual(done.stderr, f"walkthrough: {line}\n")

    def test_a_table_of_failures(self):
        fixtures = recorded.FIXTURES
        bad = os.path.join(self.folder, "bad")
        os.mkdir(bad)
        with open(os.path.join(bad, "anonymous.trace"), "w") as trace:
            trace.write(recorded.text("anonymous").replace(" pipe2(", " pipe2 (", 1))
        svg = os.path.join(self.out, "x.svg")
        cases = [
            # name, arguments, environment, status, the line, what else
            ("no folder for --svg", ["anonymous", "--svg", "/nonexistent/x.svg",
                                     "--bin", self.empty], {}, 2,
             "cannot write /nonexistent/x.svg: there is no folder /nonexistent", None),
            ("--svg names a folder", ["anonymous", "--svg", self.out, "--bin", self.empty], {}, 2,
             f"cannot write {self.out}: it is a folder", None),
            ("--html in a folder nobody may write", ["anonymous", "--html", "/proc/x.html",
                                                     "--bin", self.empty], {}, 2,
             None, None),
            ("--traces where no folder can be", ["named", "--traces", "/proc/x/y",
                                                 "--bin", self.empty], {}, 2,
             "cannot make the folder /proc/x/y: no such file or directory", None),
            ("PIPES_BIN names no folder", ["anonymous"], {"PIPES_BIN": "/nowhere"}, 2,
             "no folder /nowhere to take the programs from (PIPES_BIN names the folder of the "
             "built programs)", WRAPPER),
            ("PIPES_BIN names an empty folder", ["anonymous"], {"PIPES_BIN": self.empty}, 2,
             f"{self.empty} has no program pipe to run (PIPES_BIN names the folder of the "
             "built programs)", WRAPPER),
            ("a trace it cannot read", ["anonymous", "--from", bad], {}, 2,
             f"cannot read the trace {bad}/anonymous.trace: line 2: cannot read: ", None),
            ("a file too large to write", ["anonymous", "--from", fixtures, "--svg", svg], {}, 2,
             f"cannot write {svg}: file too large", small_files),
        ]
        for name, args, env, status, line, extra in cases:
            with self.subTest(name):
                command = ["bash", WRAPPER] if extra == WRAPPER else None
                done = self.walkthrough(*args, command=command, env=env,
                                        preexec=extra if callable(extra) else None)
                self.assertEqual(done.returncode, status, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("walkthrough: "), lines[0])
                if line:
                    self.assertTrue(lines[0].startswith(f"walkthrough: {line}"), lines[0])
                if extra is not small_files:
                    self.assertEqual(done.stdout, "")  # nothing ran: no timeline
                self.assertEqual(os.listdir(self.out), [])  # no file, whole or partial

    def test_a_failed_write_keeps_the_file_that_was_there(self):
        svg = os.path.join(self.out, "x.svg")
        with open(svg, "w") as old:
            old.write("the picture before\n")
        done = self.walkthrough("anonymous", "--from", recorded.FIXTURES, "--svg", svg,
                                preexec=small_files)
        self.assertEqual(done.returncode, 2)
        with open(svg) as kept:
            self.assertEqual(kept.read(), "the picture before\n")
        self.assertEqual(os.listdir(self.out), ["x.svg"])

    def test_a_full_disk(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs of 16 KiB to fill needs root and unshare")
        disk = os.path.join(self.folder, "disk")
        os.mkdir(disk)
        svg = os.path.join(disk, "x.svg")
        inside = (f"mount -t tmpfs -o size=16k none {disk} && "
                  f"{sys.executable} -B {SCRIPT} anonymous --from {recorded.FIXTURES} "
                  f"--svg {svg} >/dev/null; echo $?; ls -A {disk}")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               inside], capture_output=True, text=True, timeout=60)
        if "mount" in done.stderr and "walkthrough" not in done.stderr:
            self.skipTest(f"no tmpfs to be had here: {done.stderr.strip()}")
        self.assertEqual(done.stdout, "2\n")  # the status, and no file at all
        self.assertEqual(done.stderr, f"walkthrough: cannot write {svg}: the disk is full\n")

    def test_without_a_terminal_the_programs_write_to_a_pipe(self):
        if why := can_trace():
            self.skipTest(why)
        if not BUILT:
            self.skipTest("no programs to trace in this build (LeakSanitizer refuses ptrace)")
        if not os.access(os.path.join(BUILT, "pipe"), os.X_OK):
            self.skipTest(f"no built programs in {BUILT}")
        # As a machine whose pseudo-terminals are all taken: openpty fails.
        no_pty = ("import os, sys; sys.path.insert(0, sys.argv[1]); "
                  "os.openpty = lambda: (_ for _ in ()).throw(OSError(28, 'no pty left')); "
                  "from walkthrough.run.main import main; sys.exit(main(sys.argv[2:]))")
        done = self.walkthrough(os.path.dirname(recorded.CODE), "anonymous", "--check", "--bin", BUILT,
                                command=[sys.executable, "-B", "-c", no_pty])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "walkthrough: no terminal to be had (out of pty devices): "
                         "the programs write to a pipe instead, so stdinreader and fiforeader "
                         "buffer their output and print it as they end\n")
        self.assertIn("what the programs printed:\n  starting C program!\n"
                      "  C Program received: Hello from Go!\n", done.stdout)
        self.assertIn("no terminal, so it prints when it ends", " ".join(done.stdout.split()))
        self.assertIn("its 2 lines in one write", " ".join(done.stdout.split()))


if __name__ == "__main__":
    unittest.main()
