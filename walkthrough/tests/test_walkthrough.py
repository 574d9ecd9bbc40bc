"""The walkthrough's parser, renderer and check, on traces recorded from
real runs (fixtures/), and on three made from them that show a fault.
These need no strace; the suite runs the real scenarios separately."""

import io
import os
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
sys.path.insert(0, os.path.join(HERE, ".."))

import draw  # noqa: E402
import handoff  # noqa: E402
import strace_log  # noqa: E402
import walkthrough  # noqa: E402

RUNS = {
    "anonymous": ["anonymous.trace"],
    "named": ["named-writer.trace", "named-reader.trace"],
    "missing-child": ["missing-child.trace"],
}


def load(*names):
    traces = []
    for name in names:
        with open(os.path.join(FIXTURES, name), encoding="utf-8") as lines:
            traces.append(strace_log.parse(lines))
    return strace_log.merge(*traces)


def expected(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as text:
        return text.read()


def event_list(events):
    """One line per event, for comparing with a recorded list."""
    return "".join(
        f"{e.pid} {e.start:.6f} {e.kind} {e.name} value={e.value} errno={e.errno} "
        f"duration={e.duration:.6f} split={e.split} status={e.status}\n" for e in events)


def timeline(scenario, colour=False):
    steps = handoff.steps(load(*RUNS[scenario]), scenario)
    return draw.timeline(steps, walkthrough.columns_of(scenario),
                         walkthrough.title_of(scenario), 120, colour)


class Parser(unittest.TestCase):
    def test_joins_a_call_that_another_process_split(self):
        events = load("anonymous.trace")
        vfork = next(e for e in events if e.name == "vfork")
        self.assertTrue(vfork.split)
        self.assertEqual(vfork.value, 2611)
        self.assertAlmostEqual(vfork.duration, 0.000492)
        # The child's exec came between the write's two halves.
        write = next(e for e in events if e.name == "write" and e.pid == 2610)
        self.assertEqual((write.split, write.value), (True, 14))
        self.assertEqual(write.args, '4<pipe:[116569]>, "Hello from Go!", 14')
        waitid = next(e for e in events if e.name == "waitid")
        self.assertIn("si_status=0", waitid.args)
        self.assertTrue(waitid.args.startswith("P_PID, 2611, {"))

    def test_reads_results_signals_and_ends(self):
        events = load("missing-child.trace")
        execve = next(e for e in events if e.name == "execve" and e.pid != events[0].pid)
        self.assertEqual((execve.value, execve.errno, execve.failed), (-1, "ENOENT", True))
        signal = next(e for e in events if e.kind == "signal")
        self.assertEqual(signal.name, "SIGCHLD")
        ends = [(e.kind, e.status) for e in events if e.kind == "exited"]
        self.assertEqual(ends, [("exited", 127), ("exited", 1)])
        killed = strace_log.parse([
            "7 1.000000 read(0</dev/null>, 0x1, 100 <unfinished ...>\n",
            "7 1.500000 +++ killed by SIGSEGV (core dumped) +++\n",
        ])
        self.assertEqual([(e.kind, e.name, e.core) for e in killed],
                         [("call", "read", False), ("killed", "SIGSEGV", True)])
        self.assertEqual(killed[0].result, "?")  # never returned

    def test_orders_two_processes_by_time(self):
        events = load(*RUNS["named"])
        self.assertEqual([e.start for e in events], sorted(e.start for e in events))
        # The reader starts while the writer waits in its open.
        pids = [e.pid for e in events]
        self.assertLess(pids.index(2666), len(pids) - pids[::-1].index(2662) - 1)

    def test_event_lists_match_the_recorded_ones(self):
        for scenario, files in RUNS.items():
            with self.subTest(scenario):
                self.assertEqual(event_list(load(*files)), expected(f"{scenario}.events"))

    def test_leaves_out_a_dynamic_loaders_work(self):
        events = strace_log.merge(strace_log.parse([
            '5 1.0 openat(AT_FDCWD</x>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache> <0.000010>\n',
            '5 1.1 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "\\177ELF", 832) = 832 <0.000010>\n',
            '5 1.2 close(3</usr/lib/x86_64-linux-gnu/libc.so.6>) = 0 <0.000010>\n',
            '5 1.3 pipe2([3<pipe:[1]>, 4<pipe:[1]>], O_CLOEXEC) = 0 <0.000010>\n',
        ]))
        self.assertEqual([e.name for e in events], ["pipe2"])

    def test_refuses_what_it_cannot_read(self):
        for lines in (["not strace at all\n"], ["5 1.0 <... read resumed>) = 1 <0.1>\n"],
                      ["5 1.0 read(0, \n"]):
            with self.subTest(lines[0]), self.assertRaises(ValueError):
                strace_log.parse(lines)


class Renderer(unittest.TestCase):
    def test_timelines_match_the_recorded_ones(self):
        for scenario in RUNS:
            with self.subTest(scenario):
                self.assertEqual(timeline(scenario), expected(f"{scenario}.timeline"))

    def test_each_process_has_its_column_and_waits_show_twice(self):
        steps = handoff.steps(load(*RUNS["anonymous"]), "anonymous")
        self.assertEqual({s.who for s in steps}, {"pipe", "stdinreader"})
        waits = [(s.event.name, s.ends) for s in steps if s.waited is not None]
        self.assertEqual(waits, [("vfork", False), ("vfork", True), ("waitid", False),
                                 ("waitid", True)])
        crossing = [(s.who, s.crossing) for s in steps if s.crossing]
        self.assertEqual(crossing, [("pipe", "fork"), ("pipe", "in"), ("pipe", "close"),
                                    ("stdinreader", "out")])

    def test_the_o_path_descriptor_is_not_the_fifo(self):
        steps = handoff.steps(load(*RUNS["named"]), "named")
        closes = [s for s in steps if s.event.name == "close" and s.who == "fifowriter"]
        self.assertEqual([s.crossing for s in closes], ["", "close"])
        self.assertIn("O_PATH", closes[0].note)

    def test_colour_only_on_a_terminal_without_no_colour(self):
        self.assertNotIn("\033[", timeline("anonymous"))
        self.assertIn("\033[1;33m", timeline("anonymous", colour=True))

        class Terminal(io.StringIO):
            def isatty(self):
                return True

        self.assertTrue(walkthrough.use_colour(Terminal(), {}))
        self.assertFalse(walkthrough.use_colour(Terminal(), {"NO_COLOR": "1"}))
        self.assertTrue(walkthrough.use_colour(Terminal(), {"NO_COLOR": ""}))
        self.assertFalse(walkthrough.use_colour(io.StringIO(), {}))

    def test_the_picture_has_lifelines_arrows_and_waits(self):
        for scenario, bytes_ in (("anonymous", 14), ("named", 30)):
            with self.subTest(scenario):
                steps = handoff.steps(load(*RUNS[scenario]), scenario)
                picture = draw.svg(steps, walkthrough.columns_of(scenario),
                                   walkthrough.channel_of(scenario), walkthrough.title_of(scenario))
                root = ET.fromstring(picture)  # well-formed
                ns = "{http://www.w3.org/2000/svg}"
                texts = [t.text for t in root.iter(ns + "text")]
                for name in walkthrough.columns_of(scenario) + [walkthrough.channel_of(scenario)]:
                    self.assertIn(name, texts)
                self.assertIn(f"{bytes_} bytes in", texts)
                self.assertIn(f"{bytes_} bytes out", texts)
                spans = [r for r in root.iter(ns + "rect") if r.get("fill") == "#f2b84b"]
                self.assertEqual(len(spans), sum(1 for s in steps if s.ends))


class Check(unittest.TestCase):
    def test_the_recorded_runs_are_as_documented(self):
        for scenario, files in RUNS.items():
            with self.subTest(scenario):
                verdict = handoff.check(load(*files), scenario)
                self.assertEqual(verdict.problems, [])

    def test_a_trace_that_shows_a_fault_is_not(self):
        cases = [
            ("anonymous", ["anonymous-extra-write.trace"], [
                "pipe's one write of 14 bytes: happened 2 times, not once",
                "the child's read returns those 14 bytes: happened never, not once",
            ]),
            ("anonymous", ["anonymous-read-before-write.trace"], [
                "the child's read returns those 14 bytes came before pipe's one write of 14 bytes",
            ]),
            ("named", ["named-writer.trace", "named-reader-close-before-read.trace"], [
                "the reader's read of 30 bytes: happened never, not once",
                "the reader's output: happened never, not once",
                "the reader exits 0: happened never, not once",
            ]),
        ]
        for scenario, files, problems in cases:
            with self.subTest(files[-1]):
                self.assertEqual(handoff.check(load(*files), scenario).problems, problems)


if __name__ == "__main__":
    unittest.main()
