"""--check on the recorded runs, and on edits of them that plant a fault."""

import re
import unittest

import recorded
from recorded import scenarios

import check  # noqa: E402 (recorded puts the code on the path)


def verdict(scenario, replace=None):
    return check.check(recorded.rows(scenario, replace), scenarios.BY_NAME[scenario])


def retimed(trace, pattern, before):
    """The trace with the line matching `pattern` moved to just before the
    line matching `before`."""
    stamp = float(re.search(rf"^\d+ (\S+) .*{before}", trace, re.M)[1])
    return re.sub(rf"^(\d+) \S+ (.*{pattern})", lambda m: f"{m[1]} {stamp - 0.0005:.6f} {m[2]}",
                  trace, count=1, flags=re.M)


class Recorded(unittest.TestCase):
    def test_every_recorded_run_is_as_documented(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                found = verdict(scenario)
                self.assertEqual(found.problems, [])
                self.assertNotIn(False, [f.holds for f in found.facts])

    def test_a_blocked_call_is_judged_by_its_next_call_not_by_strace_s_T(self):
        # On a loaded machine strace's -T of the reader's blocked open fell
        # 3 ms short: its end came before the writer's open had begun.
        reader = recorded.text("named-reader-first", "fiforeader")
        writer = recorded.text("named-reader-first", "fifowriter")
        released = float(re.search(r"^\d+ (\S+) openat\(.*/proc/self/fd/", writer, re.M)[1])
        opened = re.search(r"^\d+ (\S+) openat\(.*O_RDONLY\).* <(\S+)>$", reader, re.M)
        short = f"<{released - 0.003 - float(opened[1]):.6f}>"
        replace = {"fiforeader": reader.replace(f"<{opened[2]}>", short, 1)}
        self.assertEqual(verdict("named-reader-first", replace).problems, [])

    def test_the_learners_facts_are_held_where_the_run_has_them(self):
        held = {s: [f.holds for f in verdict(s).facts] for s in recorded.ALL}
        self.assertEqual(held["anonymous"], [True, True, True])
        self.assertEqual(held["named"], [None, True, True])
        self.assertEqual(held["missing-child"], [None, None, None])


class Faults(unittest.TestCase):
    def test_a_trace_that_shows_a_fault_is_not_as_documented(self):
        pipe = recorded.text("anonymous", "pipe")
        reader = recorded.text("named", "fiforeader")
        writer = recorded.text("refused", "fifowriter")
        gone = recorded.text("reader-gone", "fifowriter")
        cases = [
            ("a child that keeps the writing end", "anonymous",
             {"pipe": recorded.child_keeps_writing_end()}, [
                 "after its exec the child holds only 0, 1 and 2: no, after its exec "
                 "stdinreader holds 5 (the writing end of the pipe) as well",
                 "at the write, the writing end is held by one process alone: no, at pipe's "
                 "write the writing end is held by pipe and stdinreader",
                 "the reader's end of file comes after the last writer's close: no, the last "
                 "writing end went only when stdinreader ended, not with a close: a reader "
                 "reading on would have waited for that",
             ]),
            ("two writes", "anonymous", {"pipe": recorded.insert_after(
                pipe, r"write\(4<pipe:", 'write(4<{pipe}>, "Hello from Go!", 14) = 14 <0.00001>'
                .replace("{pipe}", re.search(r"4<(pipe:\[\d+\])>", pipe)[1]))},
             ["pipe's one write of 14 bytes: happened 2 times, not once"]),
            ("the read before the write", "anonymous",
             {"pipe": retimed(pipe, r"read\(0<pipe:", r"write\(4<pipe:")},
             ["the child's read returns those 14 bytes came before pipe's one write of 14 "
              "bytes"]),
            ("a reader that never reads", "named",
             {"fiforeader": re.sub(r"^.* read\(3<.*\n", "", reader, flags=re.M)},
             ["the reader's read of 30 bytes: happened never, not once"]),
            ("my_pipe opened for writing after all", "refused",
             {"fifowriter": recorded.insert_after(
                 writer, r"O_PATH", 'openat(AT_FDCWD</tmp>, "my_pipe", O_WRONLY|O_CLOEXEC) = '
                 '4</tmp/my_pipe> <0.000010>')},
             ["an open of my_pipe for writing: happened once, not never"]),
            ("a write that the reader's going does not stop", "reader-gone",
             {"fifowriter": gone.replace("30) = -1 EPIPE (Broken pipe)", "30) = 30")},
             ["the write fails with EPIPE: happened never, not once"]),
        ]
        for name, scenario, replace, problems in cases:
            with self.subTest(name):
                found = verdict(scenario, replace).problems
                for problem in problems:
                    self.assertIn(problem, found)
                self.assertTrue(found)

    def test_the_report_says_what_was_held_against_what(self):
        rows = recorded.rows("named")
        found = check.check(rows, scenarios.BY_NAME["named"])
        report = check.verdict_text(found, scenarios.BY_NAME["named"], rows[0].time)
        times = [int(t) for t in re.findall(r"^  ok  .*?(\d+) µs$", report, re.M)]
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(times), 10)
        self.assertIn("a read returns bytes only once they are written", report)
        self.assertIn("ok  at the write, the writing end is held by one process alone", report)
        self.assertTrue(report.endswith("as documented\n"))


if __name__ == "__main__":
    unittest.main()
