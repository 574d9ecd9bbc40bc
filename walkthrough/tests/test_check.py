"""--check on the recorded runs, and on edits of them that plant a fault."""

import re
import unittest

import recorded
from recorded import scenarios

from walkthrough.run import check  # noqa: E402 (recorded puts the code on the path)


def verdict(scenario, trace=None):
    return check.check(recorded.rows(scenario, trace), scenarios.BY_NAME[scenario])


def moved_before(trace, pattern, before):
    """The trace with the line matching `pattern` moved to just before the
    line matching `before`, its time a microsecond before that line's."""
    lines = trace.splitlines(True)
    moving = next(i for i, line in enumerate(lines) if re.search(pattern, line))
    line = lines.pop(moving)
    at = next(i for i, text in enumerate(lines) if re.search(before, text))
    pid, stamp, rest = line.split(" ", 2)
    ahead = float(lines[at].split()[1]) - 0.000001
    lines.insert(at, f"{pid} {ahead:.6f} {rest}")
    return "".join(lines)


def stopped_in_its_open(trace):
    """named-reader-first with the reader's open stopped by Ctrl-Z while it
    waits and continued by fg: interrupted, then restarted by the kernel."""
    begun = re.search(r'^(\d+) (\S+) (openat\(\S+, "my_pipe", O_RDONLY) <unfinished \.\.\.>$',
                      trace, re.M)
    pid, start, call = begun[1], float(begun[2]), begun[3]
    lines = [f"{pid} {start:.6f} {call}) = ? ERESTARTSYS (To be restarted if SA_RESTART is "
             "set) <0.010000>",
             f"{pid} {start + 0.010:.6f} --- SIGTSTP {{si_signo=SIGTSTP, si_code=SI_KERNEL}} ---",
             f"{pid} {start + 0.0101:.6f} --- stopped by SIGTSTP ---",
             f"{pid} {start + 0.020:.6f} --- SIGCONT {{si_signo=SIGCONT, si_code=SI_USER, "
             "si_pid=1, si_uid=0} ---",
             f"{pid} {start + 0.0201:.6f} {call} <unfinished ...>"]
    return trace.replace(begun[0], "\n".join(lines))


class Recorded(unittest.TestCase):
    def test_every_recorded_run_is_as_documented(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                found = verdict(scenario)
                self.assertEqual(found.problems, [])
                self.assertNotIn(False, [f.holds for f in found.facts])

    def test_the_learners_facts_are_held_where_the_run_has_them(self):
        held = {s: [f.holds for f in verdict(s).facts] for s in recorded.ALL}
        self.assertEqual(held["anonymous"], [True, True, True])
        self.assertEqual(held["named"], [None, True, True])
        self.assertEqual(held["missing-child"], [None, None, None])

    def test_an_open_interrupted_and_restarted_is_one_open(self):
        trace = stopped_in_its_open(recorded.text("named-reader-first"))
        rows = recorded.rows("named-reader-first", trace)
        self.assertIn("--- stopped by SIGTSTP ---", [s.text for s in rows])
        found = verdict("named-reader-first", trace)
        self.assertEqual(found.problems, [])
        # While stopped, the interrupted open is no reader any more.
        stop = next(s for s in rows if s.event.kind == "stopped")
        (fifo,) = stop.after.things
        self.assertEqual((fifo.readers, fifo.waiting_readers), (0, 0))


class Faults(unittest.TestCase):
    def test_a_trace_that_shows_a_fault_is_not_as_documented(self):
        pipe = recorded.text("anonymous")
        named = recorded.text("named")
        writer = recorded.text("refused")
        gone = recorded.text("reader-gone")
        cases = [
            ("a child that keeps the writing end", "anonymous",
             recorded.child_keeps_writing_end(), [
                 "after its exec the child holds only 0, 1 and 2: no, after its exec "
                 "stdinreader holds 5 (the writing end of the pipe) as well",
                 "at the write, the writing end is held by one process alone: no, at pipe's "
                 "write the writing end is held by pipe and stdinreader",
                 "the reader's end of file comes after the last writer's close: no, the last "
                 "writing end went only when stdinreader ended, not with a close: a reader "
                 "reading on would have waited for that",
             ]),
            ("two writes", "anonymous", recorded.insert_after(
                pipe, r"write\(4<pipe:", 'write(4<{pipe}>, "Hello from Go!", 14) = 14 <0.00001>'
                .replace("{pipe}", re.search(r"4<(pipe:\[\d+\])>", pipe)[1])),
             ["pipe's one write of 14 bytes: happened 2 times, not once"]),
            ("the read before the write", "anonymous",
             moved_before(pipe, r"read\(0<pipe:", r"write\(4<pipe:"),
             ["the child's read returns those 14 bytes came before pipe's one write of 14 "
              "bytes"]),
            ("a reader that never reads", "named",
             re.sub(r"^.* read\(3<.*\n", "", named, flags=re.M),
             ["the reader's read of 30 bytes: happened never, not once"]),
            ("my_pipe opened for writing after all", "refused",
             recorded.insert_after(
                 writer, r"O_PATH", 'openat(AT_FDCWD</tmp>, "my_pipe", O_WRONLY|O_CLOEXEC) = '
                 '4</tmp/my_pipe> <0.000010>'),
             ["an open of my_pipe for writing: happened once, not never"]),
            ("a write that the reader's going does not stop", "reader-gone",
             gone.replace("30) = -1 EPIPE (Broken pipe)", "30) = 30"),
             ["the write fails with EPIPE: happened never, not once"]),
        ]
        for name, scenario, trace, problems in cases:
            with self.subTest(name):
                found = verdict(scenario, trace).problems
                for problem in problems:
                    self.assertIn(problem, found)
                self.assertTrue(found)

    def test_the_report_reads_in_one_order(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                rows = recorded.rows(scenario)
                found = check.check(rows, scenarios.BY_NAME[scenario])
                report = check.verdict_text(found, scenarios.BY_NAME[scenario], rows[0].time)
                listed = re.findall(r"^  ok  (.*?)\s+(\d+) µs$", report, re.M)
                times = [int(t) for _, t in listed]
                self.assertEqual(times, sorted(times))
                # Each ordered pair reads earlier first, as the list has them.
                order = [label.strip() for label, _ in listed]
                for link in scenarios.BY_NAME[scenario].links:
                    self.assertIn(f"  ok  {link.earlier}, then {link.later}: ", report)
                    self.assertLess(order.index(link.earlier), order.index(link.later))
                self.assertTrue(report.endswith("as documented\n"))
        report = check.verdict_text(verdict("named"), scenarios.BY_NAME["named"], 0)
        self.assertIn("a read returns bytes only once they are written", report)
        # The opens' meeting is checked one way each: each returns only once
        # the other has begun, never that one returned before the other.
        self.assertEqual(len(re.findall(r"open.*, then .*open", report)), 2)


if __name__ == "__main__":
    unittest.main()
