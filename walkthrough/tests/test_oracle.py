"""The oracle's own parts, with no kernel to ask: the generator gives a seed
the same program every time, a state differing from another in one planted
fact is reported by that fact first, and the model's state before a call
predicts what the kernel returns for it."""

import copy
import os
import shutil
import subprocess
import tempfile
import unittest

import recorded  # noqa: F401  (puts the walkthrough on the path)
import programs
import states
from walkthrough.events import reader


def kernel_like() -> dict:
    """Two processes sharing a pipe's reading end (one open file), the
    parent with the writing end too, and a socket pair with bytes toward
    its second end."""
    return {
        "processes": [
            {"pid": 10, "name": "p", "parent": None, "threads": [10], "table": 1,
             "blocked": "pause()", "fds": [{"fd": 3, "file": 1, "cloexec": False},
                                           {"fd": 4, "file": 2, "cloexec": True},
                                           {"fd": 5, "file": 3, "cloexec": False}]},
            {"pid": 11, "name": "p", "parent": 10, "threads": [11], "table": 2,
             "blocked": "read(3)", "fds": [{"fd": 3, "file": 1, "cloexec": False}]}],
        "files": [
            {"id": 1, "object": "pipe:[7]", "mode": "read", "nonblock": False, "append": False,
             "position": 0, "held": [[10, 3], [11, 3]], "in_flight": 0, "waiting": False,
             "end": None},
            {"id": 2, "object": "pipe:[7]", "mode": "write", "nonblock": True, "append": False,
             "position": 0, "held": [[10, 4]], "in_flight": 0, "waiting": False, "end": None},
            {"id": 3, "object": "socket:[8]+socket:[9]", "mode": "both", "nonblock": False,
             "append": False, "position": 0, "held": [[10, 5]], "in_flight": 0,
             "waiting": False, "end": "socket:[8]"}],
        "objects": [
            {"key": "pipe:[7]", "kind": "pipe", "name": "pipe [7]", "readers": 1, "writers": 1,
             "waiting_readers": 0, "waiting_writers": 0, "bytes": 5, "capacity": 65536},
            {"key": "socket:[8]+socket:[9]", "kind": "socketpair", "name": "pair",
             "readers": 1, "writers": 0, "waiting_readers": 0, "waiting_writers": 0,
             "bytes": [2, 0], "capacity": None}]}


def planted(change) -> dict:
    state = copy.deepcopy(kernel_like())
    change(state)
    return state


def event(line: str):
    (found,) = reader.parse([f"10 1.000000 {line}\n"])
    return found


class Generator(unittest.TestCase):
    def test_a_seed_gives_the_same_program_every_time(self):
        for seed in (1, 7, 1234):
            with self.subTest(seed=seed):
                first, again = programs.generate(seed), programs.generate(seed)
                self.assertEqual(first.source, again.source)
                self.assertTrue(10 <= first.calls <= 40, first.calls)
        self.assertNotEqual(programs.generate(1).source, programs.generate(2).source)
        self.assertEqual(programs.generate(5, calls=6).calls, 6)

    def test_what_a_failure_prints_is_the_generated_part(self):
        source = programs.generate(3).source
        part = programs.generated_part(source)
        self.assertTrue(source.endswith(part))
        self.assertNotIn("static void barrier(void)", part)
        self.assertIn("int main(int argc, char **argv)", part)

    def test_the_programs_compile(self):
        if shutil.which("cc") is None:
            self.skipTest("no C compiler (cc) is installed")
        folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                path = os.path.join(folder, f"p{seed}.c")
                with open(path, "w") as text:
                    text.write(programs.generate(seed).source)
                built = subprocess.run(["cc", "-std=gnu11", "-pthread", "-Wall", "-Werror",
                                        "-o", path[:-2], path], capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(built.returncode, 0, built.stderr)


class Comparison(unittest.TestCase):
    def test_a_planted_difference_is_the_first_fact(self):
        def remove(state, pid, fd):
            p = next(p for p in state["processes"] if p["pid"] == pid)
            p["fds"] = [e for e in p["fds"] if e["fd"] != fd]

        def split(state):
            # fd 3 of process 11 on an open file of its own
            state["files"][0]["held"] = [[10, 3]]
            state["files"].append(dict(state["files"][0], id=9, held=[[11, 3]]))
            state["processes"][1]["fds"][0]["file"] = 9
            state["objects"][0]["readers"] = 2

        cases = [
            ("a process gone", lambda s: s["processes"].pop(1),
             "processes alive: the model has [10], the kernel [10, 11]"),
            ("a shared table", lambda s: s["processes"][1].update(table=1),
             "process 10 shares its descriptor table with [11] in the model, with [] in the "
             "kernel"),
            ("a descriptor missing", lambda s: remove(s, 10, 4),
             "process 10 fd 4: open in the kernel (pipe:[7], write), not in the model"),
            ("close-on-exec", lambda s: s["processes"][0]["fds"][1].update(cloexec=False),
             "process 10 fd 4: close-on-exec is False in the model, True in the kernel"),
            ("O_NONBLOCK", lambda s: s["files"][1].update(nonblock=False),
             "process 10 fd 4: O_NONBLOCK is False in the model, True in the kernel"),
            ("the socket's end", lambda s: s["files"][2].update(end="socket:[9]"),
             "process 10 fd 5: socket is socket:[9] in the model, socket:[8] in the kernel"),
            ("one open file split in two", split,
             "process 10 fd 3: its open file is held as 10:3 in the model, as 10:3, 11:3 in "
             "the kernel"),
            ("bytes", lambda s: s["objects"][0].update(bytes=0),
             "pipe:[7]: 0 bytes in it in the model, 5 in the kernel"),
            ("bytes toward a socket", lambda s: s["objects"][1].update(bytes=[0, 0]),
             "socket:[8]: 0 bytes toward it in the model, 2 in the kernel"),
            ("what a process waits in", lambda s: s["processes"][1].update(blocked="pause()"),
             "process 11 waits in pause() in the model, in read(3) in the kernel"),
        ]
        for name, change, fact in cases:
            with self.subTest(name):
                self.assertEqual(states.first_difference(planted(change), kernel_like()), fact)
        self.assertIsNone(states.first_difference(kernel_like(), kernel_like()))

    def test_what_proc_cannot_see_is_taken_off_the_models_counts(self):
        def waiting_writer(state):
            state["objects"][0]["writers"] = 2
            state["objects"][0]["waiting_writers"] = 1
            state["files"].append({"id": 8, "object": "pipe:[7]", "mode": "write",
                                   "nonblock": False, "append": False, "position": None,
                                   "held": [], "in_flight": 0, "waiting": True, "end": None})

        def in_flight_reader(state):
            state["objects"][0]["readers"] = 2
            state["files"].append({"id": 8, "object": "pipe:[7]", "mode": "read",
                                   "nonblock": False, "append": False, "position": None,
                                   "held": [], "in_flight": 1, "waiting": False, "end": None})

        for change in (waiting_writer, in_flight_reader):
            with self.subTest(change.__name__):
                self.assertIsNone(states.first_difference(planted(change), kernel_like()))
        # Counted with no open file to show for it: a difference.
        self.assertEqual(states.first_difference(
            planted(lambda s: s["objects"][0].update(writers=2)), kernel_like()),
            "pipe:[7]: writers 2 in the model, 1 in the kernel")


class Predictions(unittest.TestCase):
    def test_the_state_before_a_call_predicts_its_result(self):
        fifo = "/t/f"
        empty = planted(lambda s: s["objects"][0].update(bytes=0))
        no_writer = planted(lambda s: s["objects"][0].update(bytes=0, writers=0))
        no_reader = planted(lambda s: s["objects"][0].update(readers=0))
        blocking = planted(lambda s: s["files"][0].update(nonblock=False))
        nonblock = planted(lambda s: s["files"][0].update(nonblock=True))
        nonblock["objects"][0]["bytes"] = 0

        def fifo_state(readers, writers):
            state = copy.deepcopy(kernel_like())
            state["objects"].append({"key": fifo, "kind": "fifo", "name": "f",
                                     "readers": readers, "writers": writers,
                                     "waiting_readers": readers, "waiting_writers": 0,
                                     "bytes": 0, "capacity": 65536})
            return state

        cases = [
            ("bytes held", 'read(3<pipe:[7]>, "abc", 3) = 3 <0.000001>', kernel_like(), 3),
            ("more asked than held", 'read(3<pipe:[7]>, "abcde", 100) = 5 <0.000001>',
             kernel_like(), 5),
            ("no writer: end of file", 'read(3<pipe:[7]>, "", 8) = 0 <0.000001>', no_writer, 0),
            ("empty, O_NONBLOCK", "read(3<pipe:[7]>, 0x1, 8) = -1 EAGAIN (Resource "
             "temporarily unavailable) <0.000001>", nonblock, "EAGAIN"),
            ("empty, blocking", "read(3<pipe:[7]>,  <unfinished ...>", empty, "waits"),
            ("no reader", 'write(4<pipe:[7]>, "ab", 2) = -1 EPIPE (Broken pipe) <0.000001>',
             no_reader, "EPIPE"),
            ("room for it", 'write(4<pipe:[7]>, "ab", 2) = 2 <0.000001>', blocking, 2),
            ("toward a socket's end", 'read(5<socket:[8]>, "ab", 9) = 2 <0.000001>',
             kernel_like(), 2),
            ("a FIFO's writer with no reader", 'openat(AT_FDCWD</t>, "f", O_WRONLY|O_NONBLOCK) '
             '= -1 ENXIO (No such device or address) <0.000001>', fifo_state(0, 0), "ENXIO"),
            ("a waiting open is a reader", 'openat(AT_FDCWD</t>, "f", O_WRONLY|O_NONBLOCK) = '
             '6</t/f> <0.000001>', fifo_state(1, 0), "opens"),
            ("a reader's open that waits", 'openat(AT_FDCWD</t>, "f", O_RDONLY <unfinished ...>',
             fifo_state(0, 0), "waits"),
        ]
        for name, line, state, result in cases:
            with self.subTest(name):
                found = states.predicted(event(line), state, {fifo})
                self.assertEqual(found[0], result)
        # A call on something that is no pipe, FIFO or socket pair: none.
        self.assertIsNone(states.predicted(event('read(0</dev/null>, "", 8) = 0 <0.000001>'),
                                           kernel_like(), set()))

    def test_a_result_other_than_predicted_is_said_with_its_line(self):
        events = reader.parse(["10 1.000000 read(3<pipe:[7]>, \"\", 8) = 0 <0.000001>\n"])
        (wrong,) = states.mispredictions(events, {0: kernel_like()})
        self.assertEqual(wrong, "line 1: process 10's read(3, 8): the model's state before it "
                                "says it returns 5, the kernel it returns 0")
        self.assertEqual(list(states.mispredictions(events, {0: planted(
            lambda s: s["objects"][0].update(bytes=0, writers=0))})), [])


if __name__ == "__main__":
    unittest.main()
