"""The eBPF recorder run for real (as root, where it was built): a loader
killed mid-run leaves no BPF program attached and nothing of the command
running; a ring buffer too small for a flood of writes counts what it
lost, and the walkthrough says so first and fails --check; a call still
inside at the stop, in any thread, is told from when it began; and `run`
gives the same rows under the recorder as under strace, but for timing."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import recorded
from recorded import traced

from walkthrough.run import recorder  # noqa: E402

SCRIPT = recorded.SCRIPT
BUILT = os.environ.get("WALKTHROUGH_COMMANDS", "")
BPFTOOL = shutil.which("bpftool") or shutil.which("bpftool", path="/usr/sbin:/sbin")


def _wait_for(what, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(0.02)
    return what()


def _group_members(pgid):
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[2] == str(pgid) and fields[0] != "Z":
            found.append(int(pid))
    return found


def _programs():
    """The ids of the recorder's BPF programs loaded now, as bpftool lists them."""
    listed = subprocess.run([BPFTOOL, "-j", "prog", "list"], capture_output=True, text=True,
                            timeout=30)
    return {p["id"] for p in json.loads(listed.stdout or "[]")
            if p.get("name", "").startswith("pipes_")}


class Recorder(unittest.TestCase):
    def setUp(self):
        if not recorder.program():
            self.skipTest("the eBPF recorder was not built (WALKTHROUGH_RECORDER)")
        if why := recorder.cannot():
            self.skipTest(why)
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, *command, ring_kb=0, capture=False, stop_after=0):
        path = os.path.join(self.folder, "record")
        argv = [recorder.program(), "-o", path] + \
            (["--ring-kb", str(ring_kb)] if ring_kb else []) + \
            (["--timeout", str(stop_after)] if stop_after else []) + ["--", *command]
        loader = subprocess.Popen(argv, cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE if capture else subprocess.DEVNULL,
                                  start_new_session=True)
        def end():
            if loader.poll() is None:
                os.killpg(loader.pid, signal.SIGKILL)
            loader.communicate(timeout=30)
        self.addCleanup(end)
        return loader, path

    def test_a_loader_killed_mid_run_leaves_nothing_attached_or_running(self):
        if BPFTOOL is None:
            self.skipTest("bpftool is not installed (Debian package bpftool)")
        before = _programs()
        loader, path = self.start("sh", "-c", "sleep 60 | sleep 60")

        def running():
            try:
                with open(path) as record:
                    text = record.read()
            except OSError:
                return None
            return text if text.count('file="/usr/bin/sleep"') == 2 else None
        text = _wait_for(running)
        self.assertIsNotNone(text, "the command never came to run both its sleeps")
        root = json.loads(text.split("\n", 1)[0][len(recorder.recorded.HEADER):])["root"]
        ours = _programs() - before
        self.assertTrue(ours, "bpftool shows no program of the running loader's")
        self.assertTrue(_group_members(root))
        loader.send_signal(signal.SIGKILL)
        loader.wait(timeout=10)
        self.assertEqual(_wait_for(lambda: not _group_members(root)) and [], [],
                         f"still running: {_group_members(root)}")
        self.assertEqual(_wait_for(lambda: not (ours & _programs())) and set(), set(),
                         "still attached")

    def test_a_full_ring_buffer_counts_what_it_lost(self):
        flood = "import os\nfd = os.open('/dev/null', os.O_WRONLY)\n" \
                "for _ in range(200000): os.write(fd, b'0123456789abcdef')\n"
        loader, path = self.start(sys.executable, "-c", flood, ring_kb=4, capture=True)
        _, err = loader.communicate(timeout=120)
        with open(path) as record:
            lines = record.read().splitlines()
        lost = json.loads(lines[0][len(recorder.recorded.HEADER):])["lost"]
        self.assertGreater(lost, 0)
        self.assertRegex(lines[-1], rf"^end .* lost={lost}$")
        self.assertIn(f"lost {lost} events", err.decode())
        # The walkthrough says so first, and fails --check.
        kept = os.path.join(self.folder, "kept")
        run = recorder.run([sys.executable, "-c", flood], 60, keep=kept, ring_kb=4)
        self.assertGreater(run.lost, 0)
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--check", "--from", kept],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr.splitlines()[0],
                         rf"^walkthrough: the eBPF recorder lost {run.lost} events")
        clean = recorder.run([sys.executable, "-c", flood], 60)
        self.assertEqual(clean.lost, 0)  # the default ring buffer keeps up

    def test_a_call_still_inside_at_the_stop_is_told_from_its_start(self):
        # A leader and another thread, each asleep in a read of an empty pipe.
        sleeper = "import os, threading\nr, w = os.pipe()\n" \
                  "threading.Thread(target=os.read, args=(r, 1)).start()\nos.read(r, 1)\n"
        loader, path = self.start(sys.executable, "-c", sleeper, stop_after=2)
        loader.communicate(timeout=60)
        with open(path) as record:
            lines = record.read().splitlines()
        end = float(lines[-1].split()[1])
        begun = [line.split() for line in lines if " begun read " in line]
        self.assertEqual(len({words[2] for words in begun}), 2, lines[-8:])
        for words in begun:
            # Its start as the program saw it, not the time of the stop.
            self.assertLess(float(words[0]), end - 1.0, words)
            self.assertRegex(words[5], r"^\d+@pipe:\d+$")

    def test_both_recorders_give_the_same_rows_but_for_timing(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        commands = [["sh", "-c", "echo hi | cat"]]
        if BUILT:
            commands += [[os.path.join(BUILT, name)]
                         for name in ("fixed", "leak", "hang", "close_range", "spawn")]
        for command in commands:
            with self.subTest(command[-1]):
                under = {source: self.steps(source, command) for source in ("strace", "ebpf")}
                self.assertEqual(under["ebpf"], under["strace"])

    def steps(self, source, command):
        """Each process's calls, in its order, and the diagnosis, with
        pids, inodes and addresses numbered as they come."""
        out = os.path.join(self.folder, f"{source}.json")
        subprocess.run([sys.executable, "-B", SCRIPT, "run", "--recorder", source,
                        "--no-source", "--timeout", "2", "--json", out, "--", *command],
                       cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
        with open(out) as text:
            data = json.load(text)
        names = {}
        known = {str(step["pid"]) for step in data["steps"]} | set(
            re.findall(r"\[(\d+)\]", json.dumps(data)))

        def number(match):
            found = match[0]
            return names.setdefault(found, f"#{len(names)}") if found in known else found

        def same(text):
            return re.sub(r"\b\d+\b", number, re.sub(r"0x[0-9a-f]+", "0x", str(text)))
        calls = {}
        for step in data["steps"]:
            if step["call"].startswith("... "):
                continue  # a return after a wait: whether it waited is timing
            calls.setdefault(same(step["pid"]), []).extend(
                re.findall(r"(?:^|, )([a-z_0-9]+\(|[+]{3} \w+)", same(step["call"])))
        diagnosis = data["diagnosis"]
        return (calls,
                [(same(w["who"]), w["what"], w["fd"], same(w["on"])) for w in diagnosis["waits"]],
                [(same(leak["who"]), leak["fd"], leak["mode"]) for leak in diagnosis["leaks"]])


if __name__ == "__main__":
    unittest.main()
