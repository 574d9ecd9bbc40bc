"""Who waits for whom, at the stop: the wait-for graph of recorded runs and
of short traces, its deadlock or its root, and the one-line fix."""

import json
import os
import unittest
import unittest.mock

import recorded  # noqa: F401 (puts the code on the path)
from recorded import reader, steps

from walkthrough.backends import jsonout  # noqa: E402
from walkthrough.backends import svg  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.run import verbs  # noqa: E402
from walkthrough.sources import proc  # noqa: E402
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



class _Asking:
    """kcmp and pidfd_getfd as a kernel would answer them for the tree of
    a fake /proc: each descriptor its own open file, each pipe empty."""

    kcmp_works = True

    def same_file(self, *pids_and_fds):
        return False

    def pipe_of(self, pid, fd):
        return 0, 65536


def pipeline(programs):
    """/proc as it would show `sh -c 'sleep 100 | P1 | P2 | ...'` once each
    program waits to read: the shell is 100, sleep 101, P1 102 and so on,
    and the pipe from the process N lies at inode 9000 + N."""
    dev_null = ("/dev/null", 0o100002)
    lives = {100: proc.Live(100, 1, "sh", "S", [100], {0: dev_null, 1: dev_null, 2: dev_null},
                            blocked=(61, "do_wait", [2 ** 64 - 1, 0, 0, 0, 0, 0])),
             101: proc.Live(101, 100, "sleep", "S", [101],
                            {0: dev_null, 1: ("pipe:[9101]", 0o1), 2: dev_null},
                            blocked=(230, "hrtimer_nanosleep", [0, 0, 1, 2, 0, 0]))}
    for pid, name in enumerate(programs, 102):
        out = ("pipe:[%d]" % (9000 + pid), 0o1) if pid < 101 + len(programs) else dev_null
        lives[pid] = proc.Live(pid, 100, name, "S", [pid],
                               {0: ("pipe:[%d]" % (8999 + pid), 0o0), 1: out, 2: dev_null},
                               blocked=(0, "anon_pipe_read", [0, 1, 131072, 0, 0, 0]))
    with unittest.mock.patch.object(proc, "parents", return_value={p: lives[p].ppid
                                                                    for p in lives}), \
            unittest.mock.patch.object(proc, "read", side_effect=lambda pid: lives[pid]), \
            unittest.mock.patch.object(proc, "Asking", _Asking):
        return proc.look(100)


class WhyFolds(unittest.TestCase):
    """why over a long pipeline: processes, pipes, waits and links alike
    told once with their count, an unlike one named where it stands."""

    def test_a_long_chain_is_told_by_its_ends_and_an_unlike_link_breaks_it(self):
        seen = pipeline(["cat"] * 12 + ["tee"] + ["cat"] * 20)
        answer, _, _, text = verbs.why_now(seen)
        lines = terminal.paragraphs(text, 80).splitlines()
        self.assertLessEqual(max(map(len, lines)), 80, text)
        flat = " ".join(text.split())
        each = "each waiting in read(0) on a pipe for the one before, which holds a writing " \
               "end as fd 1"
        self.assertIn(f"20 cats, {each}: cat (134) … cat (115); tee (114) waits in read(0) on "
                      "pipe [9113] until cat (113), which holds a writing end as fd 1, writes "
                      f"into it or closes it; 12 cats, {each}: cat (113) … cat (102). The chain "
                      "ends at sleep (101), which waits in clock_nanosleep(), on no descriptor",
                      flat)
        # Tables alike are one, wherever the like ones stand; the last cat
        # writes to no pipe, and is unlike them.
        self.assertIn("31 processes like cat 102 (pids 102–113 and 115–133), which waits in "
                      "read(0) on pipe [9101]\n    0  the reading end of pipe [9101]  (read)\n"
                      "    1  the writing end of pipe [9102]  (write)\n", text)
        self.assertIn("tee 114, which waits in read(0) on pipe [9113]\n", text)
        self.assertIn("cat 134, which waits in read(0) on pipe [9133]\n", text)
        self.assertNotIn("cat 103,", text)
        self.assertIn("pipe [9101] and 32 more pipes like it: readers 1, writers 1; 0 bytes in "
                      "each", flat)
        self.assertIn("sh (100) waits in wait4 for its 34 children to end: sleep (101), which "
                      "waits in clock_nanosleep(), 32 cats (pids 102–113 and 115–134), each "
                      "waiting in read(0) on a pipe, tee (114), which waits in read(0) on "
                      "pipe [9113].", flat)
        # A wait told in full, then those alike: not the first cat's (its
        # writer is sleep), nor the one after tee.
        self.assertIn("cat (103) waits in read(0) on pipe [9102], which holds no bytes. 1 "
                      "writing end is still open: cat (102) fd 1, open now (how it came there "
                      "is not in /proc). So do 29 more cats, alike but for their pids and "
                      "pipes' numbers (pids 104–113 and 116–134).", flat)
        for pid in (102, 114, 115):
            self.assertIn(f"({pid}) waits in read(0) on pipe [{8999 + pid}]", flat)
        self.assertLess(len(lines), 60, text)
        # --all tells every one, as the JSON keeps every one.
        _, walk, title, every = verbs.why_now(seen, fold=False)
        for pid in range(102, 135):
            self.assertIn(f"\n{seen.model.processes[pid].name} {pid}, which waits", every)
            self.assertIn(f" ({pid}) waits in read(0) on pipe [{8999 + pid}], which", every)
        self.assertIn(answer.graph.paragraph, every)
        self.assertNotIn(" … ", every)
        data = json.loads(jsonout.document(walk, answer, title, every, [], "proc"))
        self.assertEqual(len(data["diagnosis"]["waits"]), 35)
        # The shell's for each child, each reader's, and sleep's, which none can release.
        self.assertEqual(len(data["diagnosis"]["waits_for"]["edges"]), 34 + 33 + 1)
        self.assertEqual(data["diagnosis"]["waits_for"]["paragraph"], answer.graph.paragraph)

    def test_short_runs_are_told_one_by_one(self):
        # Two like links fold into nothing; three do, and name all three.
        for cats, said in [(2, "tee (104) waits in read(0) on pipe [9103] until cat (103), "
                               "which holds a writing end as fd 1, writes into it or closes "
                               "it; cat (103) waits in read(0) on pipe [9102] until cat (102)"),
                           (3, "3 cats, each waiting in read(0) on a pipe for the one before, "
                               "which holds a writing end as fd 1: cat (104), cat (103) and cat "
                               "(102). The chain ends at sleep (101)")]:
            with self.subTest(cats=cats):
                seen = pipeline(["cat"] * cats + ["tee"])
                answer, walk, title, text = verbs.why_now(seen)
                self.assertIn(said, " ".join(text.split()))
        # The picture draws the graph whole, sleep's wait that none can release too.
        self.assertIn("no process", svg.svg(walk, "the pipes", title, (), text,
                                            graph=answer.graph))


if __name__ == "__main__":
    unittest.main()
