"""Who waits for whom, at the stop: the wait-for graph of recorded runs and
of short traces, its deadlock or its root, and the one-line fix."""

import os
import unittest

import recorded  # noqa: F401 (puts the code on the path)
from recorded import reader, steps

from walkthrough.views import waitfor  # noqa: E402
from walkthrough.views import waits  # noqa: E402
from test_calls import walk  # noqa: E402

RUNS = os.path.join(recorded.FIXTURES, "run")


def graph_of(built):
    return waitfor.graph(built.model, built.rows[0].time if built.rows else 0)


def recorded_graph(name):
    with open(os.path.join(RUNS, name + ".trace"), encoding="utf-8") as text:
        return graph_of(steps.build(reader.parse(text), fold=True, strict=False))


PIPE = "pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0"
FULL = "65536"
# python3 fills a pipe that cat, its child, does not read.
WRITES = ['1 execve("/usr/bin/python3", ["python3"], 0x1 /* 1 vars */) = 0', "1 " + PIPE,
          "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
          "2 dup2(3<pipe:[5]>, 0</dev/null>) = 0<pipe:[5]>", "2 close(3<pipe:[5]>) = 0",
          "2 close(4<pipe:[5]>) = 0", '2 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
          "1 close(3<pipe:[5]>) = 0", f'1 write(4<pipe:[5]>, "x"..., {FULL}) = {FULL}',
          '1 write(4<pipe:[5]>, "x"..., 1 <unfinished ...>']


class WaitFor(unittest.TestCase):
    def test_recorded_runs(self):
        cases = [
            # name, cycle (by name), root, the fix, words the paragraph says
            ("hang", ["hang", "wc"], None, "close fd 4 in hang before its wait4",
             ("A deadlock: hang (", "Each waits for the other")),
            ("leak", ["wc"], None, "close fd 4 in wc before its exec, or open it with "
                                   "O_CLOEXEC", ("it waits for itself",)),
            ("fixed", [], None, "", ()),
            ("bash-pipeline", [], None, "", ()),
        ]
        for name, cycle, root, fix, says in cases:
            with self.subTest(name):
                found = recorded_graph(name)
                self.assertEqual([found.names[p].split(" (")[0] for p in found.cycle], cycle)
                self.assertEqual(found.root, root)
                self.assertEqual(found.fix, fix)
                for words in says:
                    self.assertIn(words, found.paragraph)
                if fix:
                    self.assertTrue(found.paragraph.endswith(f"The fix: {fix}."))

    def test_short_traces(self):
        writes = ['1 execve("/usr/bin/python3", ["python3"], 0x1 /* 1 vars */) = 0',
                  "1 " + PIPE, "1 pipe2([5<pipe:[6]>, 6<pipe:[6]>], 0) = 0",
                  "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
                  "2 dup2(3<pipe:[5]>, 0</dev/null>) = 0<pipe:[5]>",
                  "2 dup2(6<pipe:[6]>, 1</dev/pts/0>) = 1<pipe:[6]>",
                  "2 close(3<pipe:[5]>) = 0", "2 close(4<pipe:[5]>) = 0",
                  "2 close(5<pipe:[6]>) = 0", "2 close(6<pipe:[6]>) = 0",
                  '2 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
                  "1 close(3<pipe:[5]>) = 0", "1 close(6<pipe:[6]>) = 0",
                  f'2 write(1<pipe:[6]>, "x"..., {FULL}) = {FULL}',
                  f'1 write(4<pipe:[5]>, "x"..., {FULL}) = {FULL}',
                  f'1 write(4<pipe:[5]>, "x"..., 1000000 <unfinished ...>',
                  '2 read(0<pipe:[5]>, "x"..., 131072) = 131072',
                  f'2 write(1<pipe:[6]>, "x"..., 131072 <unfinished ...>']
        chain = ["1 " + PIPE, "1 pipe2([5<pipe:[6]>, 6<pipe:[6]>], 0) = 0",
                 "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
                 "2 dup2(4<pipe:[5]>, 1</dev/pts/0>) = 1<pipe:[5]>",
                 "2 close(3<pipe:[5]>) = 0", "2 close(4<pipe:[5]>) = 0",
                 "2 close(5<pipe:[6]>) = 0", "2 close(6<pipe:[6]>) = 0",
                 '2 execve("/bin/sleep", ["sleep", "5"], 0x1 /* 1 vars */) = 0',
                 "1 clone(child_stack=NULL, flags=SIGCHLD) = 3",
                 "3 dup2(3<pipe:[5]>, 0</dev/null>) = 0<pipe:[5]>",
                 "3 dup2(6<pipe:[6]>, 1</dev/pts/0>) = 1<pipe:[6]>",
                 "3 close(3<pipe:[5]>) = 0", "3 close(4<pipe:[5]>) = 0",
                 "3 close(5<pipe:[6]>) = 0", "3 close(6<pipe:[6]>) = 0",
                 '3 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
                 "1 clone(child_stack=NULL, flags=SIGCHLD) = 4",
                 "4 dup2(5<pipe:[6]>, 0</dev/null>) = 0<pipe:[6]>",
                 "4 close(3<pipe:[5]>) = 0", "4 close(4<pipe:[5]>) = 0",
                 "4 close(5<pipe:[6]>) = 0", "4 close(6<pipe:[6]>) = 0",
                 '4 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
                 "1 close(3<pipe:[5]>) = 0", "1 close(4<pipe:[5]>) = 0",
                 "1 close(5<pipe:[6]>) = 0", "1 close(6<pipe:[6]>) = 0",
                 "2 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>",
                 "3 read(0<pipe:[5]>,  <unfinished ...>", "4 read(0<pipe:[6]>,  <unfinished ...>",
                 "1 wait4(-1,  <unfinished ...>"]
        fifo = ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
                '1 openat(AT_FDCWD</t>, "f", O_RDONLY <unfinished ...>']
        # A wait for a signal, with a child that runs, waits for the child;
        # with none, for no process.
        paused = fifo[:1] + ["1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
                             '2 openat(AT_FDCWD</t>, "f", O_RDONLY <unfinished ...>',
                             "1 pause( <unfinished ...>"]
        # A deadlock found past a chain that ends: the search goes on past
        # what it has searched through.
        behind = ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
                  "2 close(3<pipe:[5]>) = 0",
                  '2 execve("/bin/sleep", ["sleep", "5"], 0x1 /* 1 vars */) = 0',
                  "1 clone(child_stack=NULL, flags=SIGCHLD) = 3",
                  "3 dup2(3<pipe:[5]>, 0</dev/null>) = 0<pipe:[5]>", "3 close(3<pipe:[5]>) = 0",
                  "3 close(4<pipe:[5]>) = 0", '3 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
                  "1 close(3<pipe:[5]>) = 0", "1 close(4<pipe:[5]>) = 0",
                  "1 clone(child_stack=NULL, flags=SIGCHLD) = 4",
                  '4 execve("/bin/x", ["x"], 0x1 /* 1 vars */) = 0',
                  "4 pipe2([3<pipe:[6]>, 4<pipe:[6]>], 0) = 0",
                  "2 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>",
                  "3 read(0<pipe:[5]>,  <unfinished ...>", "4 read(3<pipe:[6]>,  <unfinished ...>",
                  "1 wait4(-1,  <unfinished ...>"]
        cases = [
            ("a deadlock past a chain that ends", behind, ["x"], None,
             "close fd 4 in x before its read"),
            ("a full pipe each way: a deadlock of two writes", writes, ["python3", "cat"],
             None, "read the output while writing the input (Python: communicate())"),
            ("cat waits for cat, which waits for sleep", chain, [], "sleep",
             "look at sleep: 3 other processes wait for it"),
            ("an open of a FIFO no process writes", fifo, [], "process 1",
             "open f for writing in another process, or open it with O_RDWR in process 1"),
            ("pause with a child whose open waits", paused, [], "process 1's child",
             "open f for writing in another process, or open it with O_RDWR in process "
             "1's child"),
            ("a wait for a signal with no child", ["1 rt_sigsuspend([], 8 <unfinished ...>"],
             [], "process 1", "look at process 1"),
        ]
        for name, lines, cycle, root, fix in cases:
            with self.subTest(name):
                found = graph_of(walk(*lines, fold=True))
                self.assertEqual([found.names[p].split(" (")[0] for p in found.cycle], cycle)
                self.assertEqual(found.names.get(found.root, "").split(" (")[0] or None, root)
                self.assertEqual(found.fix, fix)
        found = graph_of(walk(*chain, fold=True))
        self.assertIn("cat (4) waits in read(0) on pipe [6] until cat (3), which holds a "
                      "writing end as fd 1, writes into it or closes it; cat (3) waits in "
                      "read(0) on pipe [5] until sleep (2)", found.paragraph)
        self.assertIn("The chain ends at sleep (2), which waits in clock_nanosleep(), on no "
                      "descriptor: the one process to look at.", found.paragraph)
        found = graph_of(walk(*paused, fold=True))
        self.assertIn("process 1 (1) waits in pause() for a signal, such as the end of its "
                      "child process 1's child (2). The chain ends at process 1's child (2), "
                      "which waits in its open of f for a writer", found.paragraph)

    def test_what_each_wait_is_said_to_wait_for(self):
        fork = ["1 clone(child_stack=NULL, flags=SIGCHLD) = 2"]
        ended = fork + ["2 exit_group(0) = ?", "2 +++ exited with 0 +++"]
        mknod = '1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0'
        cases = [
            # name, the trace, what the answer says of it (None: it waits for nothing)
            ("an open of a FIFO for writing", [mknod, '1 openat(AT_FDCWD</t>, "f", O_WRONLY '
                                                      '<unfinished ...>'],
             "process 1 (1) waits in its open of f for writing, begun at 1.5 ms: a FIFO's open "
             "waits until a reader opens it too, and no process has it open for reading."),
            ("wait4 with a child that runs", fork + ["1 wait4(-1,  <unfinished ...>"],
             "process 1 (1) waits in wait4 for its child to end: process 1's child (2)."),
            ("wait4 with no child known", ended + ["1 wait4(-1,  <unfinished ...>"],
             "process 1 (1) waits in wait4 for a child."),
            ("pause with no child", ended + ["1 pause( <unfinished ...>"],
             "process 1 (1) waits in pause(), begun at 3.5 ms."),
            ("a mknodat cut off at the stop",
             ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666 <unfinished ...>'], None),
        ]
        for name, lines, said in cases:
            with self.subTest(name):
                built = walk(*lines, fold=True)
                answer = waits.explain(built.model, 0.9995)  # each call 1 ms after the last
                self.assertEqual([w.sentence for w in answer.waits], [said] if said else [])
                self.assertEqual(bool(waitfor.graph(built.model, 0.9995).edges), bool(said))
        # A write that waits after a read made room: within bounds, not full.
        built = walk(*WRITES[:-2], '1 write(4<pipe:[5]>, "x"..., 100000 <unfinished ...>',
                     '2 read(0<pipe:[5]>, "x"..., 8192) = 8192', fold=True)
        (wait,) = waits.explain(built.model, 0.9995).waits
        self.assertRegex(wait.sentence, r"^python3 \(1\) waits in write\(4\) on pipe \[5\]: it "
                                        r"holds at least [\d,]+ and at most 65,536 of its "
                                        r"65,536 bytes, and ")
        # Where the bytes in a pipe are not known, it is not said to be full.
        built = walk(*WRITES, fold=True)
        for thing in built.model.things.values():
            thing.bytes_known = False
        (wait,) = waits.explain(built.model, 0.9995).waits
        self.assertEqual(wait.sentence.split(", from its dup2")[0],
                         "python3 (1) waits in write(4) on pipe [5]; how many bytes it holds is "
                         "not to be read here. 1 reading end is open: cat (2) fd 0")


if __name__ == "__main__":
    unittest.main()
