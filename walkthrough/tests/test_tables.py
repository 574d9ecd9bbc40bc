"""The descriptor tables and the pipe's state, followed from the recorded
traces, at the moments a learner is shown."""

import unittest

import recorded


def table(snapshot, who):
    """{descriptor: (what, how, close-on-exec)} of one process."""
    found = snapshot.table(who)
    return {s.fd: (s.name, s.mode, s.cloexec) for s in found.slots} if found and found.alive \
        else None


def counts(snapshot):
    (thing,) = snapshot.things
    return thing.readers, thing.writers, thing.buffered


def after(rows, who, name, test=lambda e: True):
    return next(s for s in rows if s.final and s.who == who and s.event.name == name
                and test(s.event)).after


class Anonymous(unittest.TestCase):
    rows = recorded.rows("anonymous")
    pipe = next(s for s in rows if s.event.name == "pipe2").after.things[0].name
    given = {0: ("/dev/null", "read", False), 1: ("terminal", "write", False),
             2: ("terminal", "write", False)}

    def ends(self, *held):
        return {fd: (self.pipe, mode, True) for fd, mode in held}

    def test_after_pipe2_pipe_holds_both_ends_close_on_exec(self):
        snapshot = after(self.rows, "pipe", "pipe2")
        self.assertEqual(table(snapshot, "pipe"), {**self.given, **self.ends((3, "read"),
                                                                             (4, "write"))})
        self.assertIsNone(table(snapshot, "stdinreader"))
        self.assertEqual(counts(snapshot), (1, 1, 0))

    def test_the_child_after_its_dup2_and_after_its_exec(self):
        snapshot = after(self.rows, "stdinreader", "dup2")
        # A copy of pipe's table, and the reading end as 0, without close-on-exec.
        self.assertEqual(table(snapshot, "stdinreader"), {
            0: (self.pipe, "read", False), 1: self.given[1], 2: self.given[2],
            **self.ends((3, "read"), (4, "write"))})
        self.assertEqual(counts(snapshot), (3, 2, 0))
        snapshot = after(self.rows, "stdinreader", "execve")
        self.assertEqual(table(snapshot, "stdinreader"),
                         {0: (self.pipe, "read", False), 1: self.given[1], 2: self.given[2]})
        self.assertEqual(counts(snapshot), (2, 1, 0))

    def test_the_write_the_close_and_the_read(self):
        self.assertEqual(counts(after(self.rows, "pipe", "write", lambda e: e.value == 14)),
                         (2, 1, 14))
        snapshot = after(self.rows, "pipe", "close")
        self.assertEqual(table(snapshot, "pipe"), {**self.given, **self.ends((3, "read"))})
        self.assertEqual(counts(snapshot)[1], 0)  # no writer left: end of file behind the bytes
        self.assertEqual(counts(after(self.rows, "stdinreader", "read"))[2], 0)

    def test_an_end_lets_go_of_everything(self):
        ends = [s for s in self.rows if s.event.kind == "exited"]
        self.assertEqual([s.who for s in ends], ["stdinreader", "pipe"])
        self.assertEqual(counts(ends[0].after), (1, 0, 0))  # pipe's own 3
        self.assertEqual(counts(ends[1].after), (0, 0, 0))
        self.assertFalse(ends[1].after.table("pipe").alive)


class Named(unittest.TestCase):
    def test_o_path_holds_no_end_and_the_opens_do(self):
        rows = recorded.rows("named")
        path = after(rows, "fifowriter", "openat", lambda e: "O_PATH" in e.args)
        self.assertEqual(table(path, "fifowriter")[3], ("my_pipe", "path", True))
        self.assertEqual(counts(path), (0, 0, 0))
        opened = after(rows, "fifowriter", "openat", lambda e: "O_WRONLY" in e.args)
        self.assertEqual(counts(opened), (1, 1, 0))
        self.assertEqual(opened.things[0].kind, "fifo")
        self.assertEqual(counts(after(rows, "fifowriter", "write", lambda e: e.value == 30)),
                         (1, 1, 30))
        readers, _, buffered = counts(after(rows, "fiforeader", "read"))
        self.assertEqual((readers, buffered), (1, 0))  # the writer may have closed by then

    def test_the_reader_gone_leaves_the_writer_alone_with_it(self):
        rows = recorded.rows("reader-gone")
        close = after(rows, "sh", "close")
        self.assertEqual(counts(close)[0], 0)
        self.assertNotIn(3, table(close, "sh"))
        write = next(s for s in rows if s.event.name == "write" and s.event.errno == "EPIPE")
        self.assertEqual(write.effect.before, (0, 1, 0))  # the writer alone holds my_pipe

    def test_a_regular_file_is_only_held(self):
        rows = recorded.rows("refused")
        (thing,) = after(rows, "fifowriter", "openat").things
        self.assertEqual((thing.kind, thing.holders), ("file", (("fifowriter", 3, "path"),)))


class AgainstTheTrace(unittest.TestCase):
    def test_every_descriptor_the_traces_name_is_in_the_tables(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                self.assertEqual(recorded.steps.problems(recorded.rows(scenario)), [])

    def test_a_trace_that_names_what_the_tables_lack_is_a_problem(self):
        trace = recorded.text("anonymous", "pipe")
        # The child reads a descriptor that nothing opened or gave it.
        broken = recorded.insert_after(trace, r"dup2\(3<pipe:", "read(7</tmp/x>, \"\", 1) = 0 "
                                       "<0.000010>")
        problems = recorded.steps.problems(recorded.rows("anonymous", {"pipe": broken}))
        self.assertEqual(len(problems), 1)
        self.assertIn("stdinreader's 7 is /tmp/x in the trace, closed in the tables", problems[0])
        # And one that names another thing than the tables hold.
        wrong = trace.replace("close(4<pipe:", "close(4<pipe:[1]><pipe:", 1)
        problems = recorded.steps.problems(recorded.rows("anonymous", {"pipe": wrong}))
        self.assertTrue(problems)


if __name__ == "__main__":
    unittest.main()
