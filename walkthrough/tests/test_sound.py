"""Whatever happens to a run, the walkthrough replaces no file it was not
asked to, leaves no process of its own running, and ends in one line with
a status that says so: outputs that are no regular file, its own standard
output failing, a run that never ends, Ctrl-C, programs the kernel will not
run, and a checkout with nothing built."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import recorded
from recorded import traced

SCRIPT = recorded.SCRIPT
WRAPPER = os.path.join(recorded.CODE, "walkthrough.sh")
BUILT = os.environ.get("WALKTHROUGH_PROGRAMS",
                       os.path.join(recorded.CODE, "..", "build", "bin"))
FIXTURES = recorded.FIXTURES
NEVER_ENDS = "#!/bin/sh\nexec sleep 1000\n"


def default_sigint():
    # Python takes Ctrl-C as KeyboardInterrupt only where SIGINT is not ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Sound(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # Everything a run makes lies under this folder, its own TMPDIR.
        self.tmp = os.path.join(self.folder, "tmp")
        os.mkdir(self.tmp)

    def walkthrough(self, *args, env=None, command=None, stdout=subprocess.PIPE, timeout=60):
        command = command or [sys.executable, "-B", SCRIPT]
        return subprocess.run(command + list(args), stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=timeout,
                              env={**os.environ, "TMPDIR": self.tmp, **(env or {})})

    def left_running(self):
        """The processes whose folder is under this test's own."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{pid}/cwd").startswith(self.folder):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def need_programs(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        if not BUILT or not os.access(os.path.join(BUILT, "pipe"), os.X_OK):
            self.skipTest(f"no built programs to run in {BUILT or 'this build'}")

    def programs(self, **fakes):
        """A folder of the built programs, some of them in place of others."""
        self.need_programs()
        folder = os.path.join(self.folder, "bin")
        os.mkdir(folder)
        for program in ("pipe", "stdinreader", "fifowriter", "fiforeader"):
            path = os.path.join(folder, program)
            if program in fakes:
                with open(path, "wb") as fake:
                    fake.write(fakes[program])
                os.chmod(path, 0o755)
            else:
                shutil.copy2(os.path.join(BUILT, program), path)
        return folder

    def in_mount_namespace(self, script):
        """The shell script run as root in a mount namespace of its own, so
        that what it mounts is seen by nothing else; skipped where no tmpfs
        can be mounted there."""
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               script], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        if "mount:" in done.stderr and "status" not in done.stdout:
            self.skipTest(f"no tmpfs to be had here: {done.stderr.strip()}")
        return done

    def assertOneLine(self, done, status, line):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertEqual(done.stderr, f"walkthrough: {line}\n")


class Outputs(Sound):
    def test_what_is_no_regular_file_is_written_to_never_replaced(self):
        device = os.path.join(self.folder, "device")  # 0:0, which anyone may make; no driver
        os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(0, 0))
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        target = os.path.join(self.folder, "target.svg")
        with open(target, "w") as old:
            old.write("before\n")
        link = os.path.join(self.folder, "link.svg")
        os.symlink(target, link)
        got = {}

        def read_fifo():
            with open(fifo, "rb") as reading:
                got["fifo"] = reading.read()

        reader = threading.Thread(target=read_fifo, daemon=True)
        reader.start()
        cases = [
            # name, output, status, the line on standard error, what must stay
            ("a device with no driver", ["--svg", device], 2,
             f"cannot write {device}: no such device or address", (device, stat.S_ISCHR)),
            ("a FIFO with a reader", ["--svg", fifo], 0, "", (fifo, stat.S_ISFIFO)),
            ("a link to a regular file", ["--svg", link], 0, "", (link, stat.S_ISLNK)),
            ("an empty name", ["--html", ""], 2,
             "an output needs a name: a file, or - for standard output", None),
        ]
        for name, output, status, line, kept in cases:
            with self.subTest(name):
                done = self.walkthrough("anonymous", "--from", FIXTURES, *output)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr, f"walkthrough: {line}\n" if line else "")
                if kept:
                    path, kind = kept
                    self.assertTrue(kind(os.lstat(path).st_mode), f"{path} was replaced")
        reader.join(10)
        self.assertTrue(got["fifo"].startswith(b"<svg "))
        with open(target) as replaced:
            self.assertTrue(replaced.read().startswith("<svg "))  # through the link
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["device", "fifo", "link.svg", "target.svg", "tmp"])

    def test_standard_output_by_name(self):
        for name in ("-", "/dev/stdout"):
            with self.subTest(name):
                done = self.walkthrough("anonymous", "--from", FIXTURES, "--html", name)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                # The page alone, in one piece, and no file of that name made.
                self.assertTrue(done.stdout.startswith("<!doctype html>"), done.stdout[:80])
                self.assertTrue(done.stdout.endswith("</html>\n"))
        self.assertFalse(os.path.exists(os.path.join(recorded.CODE, "-")))

    def test_the_machines_own_dev_null_stays_a_device(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a /dev of the test's own, in a mount namespace, needs root and unshare")
        dev = os.path.join(self.folder, "dev")
        os.mkdir(dev)
        # A tmpfs over /dev with a null of its own: whatever the walkthrough
        # does to /dev/null here, the machine's is not reached.
        inside = (f"mount -t tmpfs -o size=64k none /dev && mknod -m 666 /dev/null c 1 3 && "
                  f"{sys.executable} -B {SCRIPT} anonymous --from {FIXTURES} --svg /dev/null; "
                  "echo status $?; stat -c %F /dev/null")
        done = self.in_mount_namespace(inside)
        self.assertTrue(done.stdout.endswith("wrote /dev/null\nstatus 0\ncharacter special file\n"),
                        done.stdout[-200:] + done.stderr)


class StandardOutput(Sound):
    def test_a_failing_standard_output_is_one_line(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        reading, writing = os.pipe()
        os.close(reading)  # a reader that has gone
        full = open("/dev/full", "w")
        self.addCleanup(full.close)
        cases = [
            ("a full disk", full,
             "cannot write standard output: no space left on device"),
            ("a reader that has gone", writing, "cannot write standard output: broken pipe"),
        ]
        for name, stdout, line in cases:
            with self.subTest(name):
                done = self.walkthrough("anonymous", "--from", FIXTURES, stdout=stdout)
                self.assertOneLine(done, 1, line)
        os.close(writing)
        closed = subprocess.run(["sh", "-c", f'exec {sys.executable} -B {SCRIPT} anonymous '
                                 f'--from {FIXTURES} >&-'], capture_output=True, text=True,
                                timeout=60)
        self.assertOneLine(closed, 1, "standard output is closed")


class Runs(Sound):
    def test_a_run_that_never_ends_is_ended_whole(self):
        cases = [
            ("a stdinreader that never ends", "anonymous", {"stdinreader": NEVER_ENDS.encode()}),
            ("a fiforeader that never comes, and fifowriter waits in its open", "named",
             {"fiforeader": NEVER_ENDS.encode()}),
            ("a stdinreader that leaves the process group", "anonymous",
             {"stdinreader": b"#!/bin/sh\nexec setsid sleep 1000\n"}),
        ]
        for name, scenario, fakes in cases:
            with self.subTest(name):
                folder = self.programs(**fakes)
                begun = time.monotonic()
                done = self.walkthrough(scenario, "--timeout", "1", "--bin", folder)
                self.assertOneLine(done, 1, f"{scenario} did not end within 1 s: every process "
                                            "it started is ended")
                self.assertLess(time.monotonic() - begun, 30)
                self.assertEqual(self.left_running(), [])
                self.assertEqual(os.listdir(self.tmp), [])
                shutil.rmtree(folder)

    def test_a_temporary_folder_whose_name_is_not_ascii(self):
        # strace writes the name's bytes as octal escapes: read back, they
        # are the folder, and the run is as documented.
        self.need_programs()
        folder = os.path.join(self.tmp, "café")
        os.mkdir(folder)
        done = self.walkthrough("named", "--check", "--bin", BUILT, env={"TMPDIR": folder})
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)
        self.assertTrue(done.stdout.endswith("as documented\n"))
        self.assertIn("my_pipe", done.stdout)
        self.assertNotIn("caf\\303", done.stdout)  # no escape is shown as a name

    def test_ctrl_c_ends_everything(self):
        folder = self.programs(stdinreader=NEVER_ENDS.encode())
        walkthrough = subprocess.Popen(
            [sys.executable, "-B", SCRIPT, "anonymous", "--bin", folder],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "TMPDIR": self.tmp}, preexec_fn=default_sigint)
        try:
            deadline = time.monotonic() + 30
            while not any(traced.comm(pid) == "sleep" for pid in self.left_running()):
                self.assertLess(time.monotonic(), deadline, "the run never got going")
                time.sleep(0.01)
            walkthrough.send_signal(signal.SIGINT)
            out, err = walkthrough.communicate(timeout=30)
        finally:
            if walkthrough.poll() is None:
                walkthrough.kill()
        self.assertEqual((walkthrough.returncode, err), (130, "walkthrough: interrupted\n"))
        self.assertEqual(out, "")
        self.assertEqual(self.left_running(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_program_the_kernel_will_not_run(self):
        self.need_programs()
        with open(os.path.join(BUILT, "pipe"), "rb") as elf:
            cut = elf.read(200)
        cases = [
            ("a text file marked executable", b"not a program\n",
             "cannot run ./pipe: exec format error (ENOEXEC)"),
            ("an ELF cut short", cut, "cannot run ./pipe: "),
        ]
        for name, fake, line in cases:
            with self.subTest(name):
                folder = self.programs(pipe=fake)
                done = self.walkthrough("anonymous", "--bin", folder)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"walkthrough: {line}"), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertEqual(done.stdout, "")
                shutil.rmtree(folder)

    def test_a_noexec_temporary_folder(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a noexec tmpfs, in a mount namespace, needs root and unshare")
        folder = self.programs()
        # TMPDIR on a noexec tmpfs: the programs run from beside the build.
        # With that noexec too, and no other, it says so in one line.
        other = os.path.join(self.folder, "other")
        os.mkdir(other)
        inside = (f"mount -t tmpfs -o noexec none {self.tmp} && "
                  f"{sys.executable} -B {SCRIPT} anonymous --bin {folder} --check "
                  ">/dev/null; echo status $?; "
                  f"mount -t tmpfs -o noexec none {other} && mkdir {other}/tmp {other}/bin && "
                  f"cp {folder}/* {other}/bin && "
                  f"HOME={other} XDG_RUNTIME_DIR= TMPDIR={other}/tmp "
                  f"{sys.executable} -B {SCRIPT} anonymous --bin {other}/bin; "
                  "echo status $?")
        done = self.in_mount_namespace(inside)
        self.assertEqual(done.stdout, "status 0\nstatus 1\n", done.stderr)
        self.assertEqual(done.stderr, f"walkthrough: no folder to run the programs in: "
                                      f"{other}/tmp, {other} cannot be written "
                                      "or are mounted noexec (set TMPDIR to one that can)\n")


class Wrapper(Sound):
    def test_a_recorded_run_and_help_need_nothing_built(self):
        # A checkout with no build, no cmake, and the wrapper started
        # through a link from elsewhere.
        checkout = os.path.join(self.folder, "checkout")
        shutil.copytree(recorded.CODE, os.path.join(checkout, "walkthrough"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        tools = os.path.join(self.folder, "tools")
        os.mkdir(tools)
        for tool in ("bash", "readlink", "dirname", "env", "python3"):
            found = shutil.which(tool) if tool != "python3" else sys.executable
            os.symlink(found, os.path.join(tools, tool))
        link = os.path.join(self.folder, "link-to-walkthrough")
        os.symlink(os.path.join(checkout, "walkthrough", "walkthrough.sh"), link)
        env = {"PATH": tools, "PIPES_BIN": ""}
        for name, args, start in (
                ("--from", ["anonymous", "--from", FIXTURES], 'pipe hands "Hello from Go!"'),
                ("--help", ["--help"], "usage: walkthrough.sh")):
            with self.subTest(name):
                done = self.walkthrough(*args, command=[link], env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith(start), done.stdout[:100])
        self.assertFalse(os.path.exists(os.path.join(checkout, "build")))
        done = self.walkthrough("anonymous", command=[link], env=env)
        self.assertOneLine(done, 2, f"the programs are not built in {checkout}/build/bin, and "
                                    "there is no cmake to build them (Debian package cmake)")

    def test_version_is_the_builds(self):
        with open(os.path.join(recorded.CODE, "..", "CMakeLists.txt")) as cmake:
            version = re.search(r"project\([^)]*\bVERSION (\S+)", cmake.read()).group(1)
        done = self.walkthrough("--version", command=[WRAPPER])
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"walkthrough.sh {version}\n", ""))



if __name__ == "__main__":
    unittest.main()
