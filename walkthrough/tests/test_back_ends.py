"""Every recorded run and every scenario drawn by every back end, as a user
asks for them (the text, --all, --svg, --html, --json), and `why` drawn of
a process that waits in its open of a FIFO no one writes: each ends with
status 0, writes whole files, and never a traceback."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import recorded
from recorded import scenarios

SCRIPT = recorded.SCRIPT
RUNS = os.path.join(recorded.FIXTURES, "run")
JOBS = 6


def traces():
    """Every trace kept among the fixtures: the runs of commands, and the
    scenarios' (which `run --from` reads as well as any other)."""
    found = []
    for folder in (RUNS, recorded.FIXTURES):
        found += sorted(os.path.join(folder, n) for n in os.listdir(folder)
                        if n.endswith(".trace"))
    return found


def command(args, folder):
    done = subprocess.run([sys.executable, "-B", SCRIPT, *args], capture_output=True,
                          text=True, timeout=120, cwd=folder, stdin=subprocess.DEVNULL,
                          env={**os.environ, "COLUMNS": "80"})
    return done


class EveryBackEnd(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="walkthrough-back-ends-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def assertDrawn(self, name, done, outputs):
        self.assertNotIn("Traceback", done.stderr, name)
        self.assertEqual(done.returncode, 0, f"{name}: {done.stderr}")
        self.assertTrue(done.stdout.strip(), name)
        for path in outputs:
            with open(path, encoding="utf-8") as text:
                content = text.read()
            if path.endswith(".svg"):
                ET.fromstring(content)
            elif path.endswith(".json"):
                self.assertIsInstance(json.loads(content)["steps"], list, name)
            else:
                self.assertTrue(content.rstrip().endswith("</html>"), name)

    def test_every_trace_in_every_back_end(self):
        jobs = []
        for path in traces():
            name = os.path.basename(path)[:-len(".trace")]
            out = [os.path.join(self.folder, f"{name}.{kind}") for kind in ("svg", "html",
                                                                           "json")]
            jobs.append((name, ["run", "--from", path, "--svg", out[0], "--html", out[1],
                                "--json", out[2]], out))
            jobs.append((name + " --all", ["run", "--all", "--from", path], []))
        for scenario in scenarios.ALL:
            out = [os.path.join(self.folder, f"scenario-{scenario.name}.{kind}")
                   for kind in ("svg", "html")]
            jobs.append((scenario.name, [scenario.name, "--from", recorded.FIXTURES, "--svg",
                                         out[0], "--html", out[1]], out))
        self.assertIn("fifo-no-writer", [name for name, _, _ in jobs])
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            done = list(pool.map(lambda job: command(job[1], self.folder), jobs))
        for (name, _, outputs), result in zip(jobs, done):
            with self.subTest(name):
                self.assertDrawn(name, result, outputs)

    def test_why_of_an_open_of_a_fifo_that_no_one_writes(self):
        fifo = os.path.join(self.folder, "f")
        os.mkfifo(fifo)
        waiting = subprocess.Popen(["cat", fifo], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        try:
            # Until cat sleeps, in its open: the only call of it that waits.
            for _ in range(500):
                with open(f"/proc/{waiting.pid}/stat") as stat:
                    state = stat.read().rsplit(")", 1)[1].split()[0]
                if state == "S" and os.readlink(f"/proc/{waiting.pid}/exe").endswith("/cat"):
                    break
                time.sleep(0.01)
            out = [os.path.join(self.folder, f"why.{kind}") for kind in ("svg", "html", "json")]
            done = command(["why", "--svg", out[0], "--html", out[1], "--json", out[2],
                            str(waiting.pid)], self.folder)
            self.assertDrawn("why", done, out)
            with open(out[0], encoding="utf-8") as text:
                self.assertIn("Who waits for whom", text.read())
        finally:
            os.killpg(waiting.pid, 9)
            waiting.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
