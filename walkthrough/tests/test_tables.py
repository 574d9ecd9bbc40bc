"""The descriptor tables and the pipe's state, followed from the recorded
traces, at the moments a learner is shown; and the model's counts against
the kernel's own."""

import os
import shutil
import subprocess
import tempfile
import unittest

import recorded
from recorded import traced, steps


def table(snapshot, who):
    """{descriptor: (what, how, close-on-exec)} of one process."""
    found = snapshot.table(who)
    return {s.fd: (s.name, s.mode, s.cloexec) for s in found.slots} if found and found.alive \
        else None


def counts(snapshot):
    """The kernel's readers and writers, the bytes, and the descriptors
    open for reading and for writing."""
    (thing,) = [t for t in snapshot.things if t.kind in ("pipe", "fifo")]
    return (thing.readers, thing.writers, thing.buffered,
            thing.descriptors("read", "both"), thing.descriptors("write", "both"))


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
        self.assertIsNone(snapshot.table("pipe's child"))
        self.assertEqual(counts(snapshot), (1, 1, 0, 1, 1))

    def test_the_child_after_its_dup2_and_after_its_exec(self):
        # Until its exec the child is a copy of pipe, and called so.
        snapshot = after(self.rows, "pipe's child", "dup2")
        self.assertEqual(table(snapshot, "pipe's child"), {
            0: (self.pipe, "read", False), 1: self.given[1], 2: self.given[2],
            **self.ends((3, "read"), (4, "write"))})
        # The fork and the dup2 add descriptors, not readers or writers: the
        # kernel counts the open files that pipe2 made.
        self.assertEqual(counts(snapshot), (1, 1, 0, 3, 2))
        snapshot = after(self.rows, "pipe's child", "execve")
        self.assertEqual(table(snapshot, "stdinreader"),
                         {0: (self.pipe, "read", False), 1: self.given[1], 2: self.given[2]})
        self.assertEqual(counts(snapshot), (1, 1, 0, 2, 1))

    def test_the_write_the_close_and_the_read(self):
        self.assertEqual(counts(after(self.rows, "pipe", "write", lambda e: e.value == 14)),
                         (1, 1, 14, 2, 1))
        snapshot = after(self.rows, "pipe", "close")
        self.assertEqual(table(snapshot, "pipe"), {**self.given, **self.ends((3, "read"))})
        self.assertEqual(counts(snapshot)[1], 0)  # no writer left: end of file behind the bytes
        self.assertEqual(counts(after(self.rows, "stdinreader", "read"))[2], 0)

    def test_an_end_lets_go_of_everything(self):
        ends = [s for s in self.rows if s.event.kind == "exited"]
        self.assertEqual([s.who for s in ends], ["stdinreader", "pipe"])
        self.assertEqual(counts(ends[0].after), (1, 0, 0, 1, 0))  # pipe's own 3
        self.assertEqual(counts(ends[1].after)[:2], (0, 0))
        self.assertFalse(ends[1].after.table("pipe").alive)


class Named(unittest.TestCase):
    def test_a_waiting_open_counts_already(self):
        rows = recorded.rows("named")
        path = after(rows, "fifowriter", "openat", lambda e: "O_PATH" in e.args)
        self.assertEqual(table(path, "fifowriter")[3], ("my_pipe", "path", True))
        self.assertEqual(counts(path), (0, 0, 0, 0, 0))
        # The writer waits in its open: a writer for the kernel, with no descriptor yet.
        begun = next(s for s in rows if s.begins and s.event.name == "openat")
        self.assertEqual(counts(begun.after), (0, 1, 0, 0, 0))
        (fifo,) = begun.after.things
        self.assertEqual((fifo.waiting_writers, [w[:2] for w in fifo.waiting]),
                         (1, [("fifowriter", "write")]))
        # So the reader's open returns at once, and finds a writer there.
        reader = next(s for s in rows if s.who == "fiforeader" and s.event.name == "openat")
        self.assertEqual(reader.phase, "whole")
        self.assertEqual(reader.effect.before[1], 1)
        self.assertEqual(counts(reader.after), (1, 1, 0, 1, 0))
        opened = after(rows, "fifowriter", "openat", lambda e: "O_WRONLY" in e.args)
        self.assertEqual(counts(opened), (1, 1, 0, 1, 1))
        self.assertEqual(opened.things[0].waiting_writers, 0)
        self.assertEqual(counts(after(rows, "fifowriter", "write", lambda e: e.value == 30))[2],
                         30)

    def test_the_reader_first_is_counted_while_it_waits(self):
        rows = recorded.rows("named-reader-first")
        begun = next(s for s in rows if s.begins and s.who == "fiforeader")
        self.assertEqual(counts(begun.after)[:2], (1, 0))
        writer = next(s for s in rows if s.who == "fifowriter" and s.event.name == "openat"
                      and "O_WRONLY" in s.event.args)
        self.assertEqual((writer.phase, writer.effect.before[0]), ("whole", 1))

    def test_the_reader_gone_leaves_the_writer_alone_with_it(self):
        rows = recorded.rows("reader-gone")
        close = after(rows, "sh", "close")
        self.assertEqual(counts(close)[0], 0)
        self.assertNotIn(3, table(close, "sh"))
        write = next(s for s in rows if s.event.name == "write" and s.event.errno == "EPIPE")
        self.assertEqual(write.effect.before[:2], (0, 1))  # the writer alone holds my_pipe

    def test_a_regular_file_is_only_held(self):
        rows = recorded.rows("refused")
        (thing,) = after(rows, "fifowriter", "openat").things
        self.assertEqual((thing.kind, thing.holders), ("file", (("fifowriter", 3, "path"),)))


class AgainstTheTrace(unittest.TestCase):
    def test_every_descriptor_the_traces_name_is_in_the_tables(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                self.assertEqual(steps.problems(recorded.rows(scenario)), [])

    def test_a_trace_that_names_what_the_tables_lack_is_a_problem(self):
        trace = recorded.text("anonymous")
        # The child reads a descriptor that nothing opened or gave it.
        broken = recorded.insert_after(trace, r"dup2\(3<pipe:", "read(7</tmp/x>, \"\", 1) = 0 "
                                       "<0.000010>")
        problems = steps.problems(recorded.rows("anonymous", broken))
        self.assertEqual(len(problems), 1)
        self.assertIn("pipe's child's 7 is /tmp/x in the trace, closed in the tables", problems[0])
        # And one that names another thing than the tables hold.
        wrong = trace.replace("close(4<pipe:", "close(4<pipe:[1]><pipe:", 1)
        self.assertTrue(steps.problems(recorded.rows("anonymous", wrong)))


class AgainstTheKernel(unittest.TestCase):
    """While a writer waits in its open of a FIFO, the kernel counts it: a
    reader that opens without waiting and reads gets EAGAIN, not end of
    file. The model, from the trace of the same run, says 1 writer then."""

    def test_a_writer_waiting_in_its_open_is_a_writer(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        if shutil.which("dd") is None:
            self.skipTest("dd is not installed (Debian package coreutils)")
        folder = tempfile.mkdtemp(prefix="walkthrough-kernel-")
        self.addCleanup(shutil.rmtree, folder)
        os.mkfifo(os.path.join(folder, "my_pipe"))
        # The writer waits in its open; once it does, dd opens my_pipe
        # O_NONBLOCK and reads.
        script = ('sh -c "exec 3>my_pipe; exec sleep 5" & w=$!; '
                  'until grep -qx wait_for_partner /proc/$w/wchan 2>/dev/null; '
                  'do sleep 0.01; done; '
                  'dd if=my_pipe iflag=nonblock of=/dev/null count=1; kill $w')
        trace = os.path.join(folder, "trace")
        done = subprocess.run(["strace", "-f", "-ttt", "-T", "-y", "-o", trace, "sh", "-c",
                               script], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        self.assertIn("Resource temporarily unavailable", done.stderr)  # the kernel: EAGAIN
        with open(trace) as text:
            walk = steps.build(recorded.reader.parse(text), known={
                os.path.join(os.path.realpath(folder), "my_pipe"): "fifo",
                os.path.join(folder, "my_pipe"): "fifo"}, strict=False)
        read = next(s for s in walk.rows if s.event.name == "read" and s.event.errno == "EAGAIN"
                    and "my_pipe" in s.event.args)
        (fifo,) = [t for t in read.after.things if t.kind == "fifo"]
        self.assertEqual((fifo.readers, fifo.writers), (1, 1))
        opened = next(s for s in walk.rows if s.event.name == "openat" and
                      "O_NONBLOCK" in s.event.args and "my_pipe" in s.event.args)
        self.assertEqual(opened.effect.before[1], 1)  # the writer was counted as it waited


if __name__ == "__main__":
    unittest.main()
