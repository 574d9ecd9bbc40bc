"""Each call that changes a descriptor table or a pipe's ends, as the model
follows it: a table of short traces, each with the tables it must leave."""

import unittest

import recorded
from recorded import steps, strace_log

GIVEN = {0: ("/dev/null", "read"), 1: ("/dev/pts/0", "write"), 2: ("/dev/pts/0", "write")}


def walk(*lines):
    text = [f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
            for i, line in enumerate(lines)]
    return steps.build(strace_log.parse(text), given=GIVEN, strict=True)


def tables(built):
    """{pid: {fd: (label, mode, close-on-exec)}} of the processes still alive."""
    model = built.model
    return {p.pid: {fd: (s.thing.label, s.mode, s.cloexec) for fd, s in p.table.slots.items()
                    if fd > 2}
            for p in model.processes.values() if p.alive}


PIPE = "pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0"
R, W = ("pipe:[5]", "read", False), ("pipe:[5]", "write", False)


class Calls(unittest.TestCase):
    def test_a_table_of_calls(self):
        cases = [
            ("socketpair, close-on-exec",
             ["1 socketpair(AF_UNIX, SOCK_STREAM|SOCK_CLOEXEC, 0, [3<socket:[10]>, "
              "4<socket:[11]>]) = 0"],
             {1: {3: ("socket:[10]+socket:[11]", "both", True),
                  4: ("socket:[10]+socket:[11]", "both", True)}}),
            ("openat2 and creat",
             ['1 openat2(AT_FDCWD</t>, "f", {flags=O_WRONLY|O_CLOEXEC, resolve=0}, 24) = '
              '3</t/f>', '1 creat("/t/g", 0644) = 4</t/g>'],
             {1: {3: ("/t/f", "write", True), 4: ("/t/g", "write", False)}}),
            ("dup, dup3 with O_CLOEXEC over a descriptor, fcntl F_DUPFD_CLOEXEC",
             ["1 " + PIPE, "1 dup(3<pipe:[5]>) = 5<pipe:[5]>",
              "1 dup3(4<pipe:[5]>, 5<pipe:[5]>, O_CLOEXEC) = 5<pipe:[5]>",
              "1 fcntl(3<pipe:[5]>, F_DUPFD_CLOEXEC, 10) = 10<pipe:[5]>"],
             {1: {3: R, 4: W, 5: ("pipe:[5]", "write", True), 10: ("pipe:[5]", "read", True)}}),
            ("fcntl F_SETFD on and off",
             ["1 " + PIPE, "1 fcntl(3<pipe:[5]>, F_SETFD, FD_CLOEXEC) = 0",
              "1 fcntl(4<pipe:[5]>, F_SETFD, FD_CLOEXEC) = 0", "1 fcntl(4<pipe:[5]>, F_SETFD, 0) = 0"],
             {1: {3: ("pipe:[5]", "read", True), 4: W}}),
            ("close_range with and without CLOSE_RANGE_CLOEXEC",
             ["1 " + PIPE, "1 close_range(4, 4294967295, CLOSE_RANGE_CLOEXEC) = 0",
              "1 close_range(3, 3, 0) = 0"],
             {1: {4: ("pipe:[5]", "write", True)}}),
            ("a child that shares the table (CLONE_FILES): its close is its parent's",
             ["1 " + PIPE, "1 clone(child_stack=0x1, flags=CLONE_VM|CLONE_FILES|SIGCHLD) = 2",
              "2 close(4<pipe:[5]>) = 0"],
             {1: {3: R}, 2: {3: R}}),
            ("unshare(CLONE_FILES): a table of its own, then a close is its own",
             ["1 " + PIPE, "1 clone(child_stack=0x1, flags=CLONE_VM|CLONE_FILES|SIGCHLD) = 2",
              "2 unshare(CLONE_FILES) = 0", "2 close(4<pipe:[5]>) = 0"],
             {1: {3: R, 4: W}, 2: {3: R}}),
            ("a thread (CLONE_THREAD) is its process",
             ["1 " + PIPE, "1 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|"
                           "CLONE_THREAD|CLONE_SYSVSEM, exit_signal=0}, 88) = 3",
              "3 close(4<pipe:[5]>) = 0", "3 exit(0) = ?", "3 +++ exited with 0 +++"],
             {1: {3: R}}),
            ("execveat: the close-on-exec ones go; a failed exec changes nothing",
             ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_CLOEXEC) = 0",
              '1 execve("/nowhere", ["x"], 0x1 /* 1 vars */) = -1 ENOENT (No such file or '
              'directory)',
              '1 execveat(5</usr/bin/cat>, "", ["cat"], 0x1 /* 1 vars */, AT_EMPTY_PATH) = 0'],
             {1: {}}),
            ("an end by a signal closes all it held",
             ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
              "2 +++ killed by SIGKILL +++"],
             {1: {3: R, 4: W}}),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                if name.startswith("execveat"):
                    lines = ["1 openat(AT_FDCWD</>, \"/usr/bin/cat\", O_RDONLY|O_PATH|O_CLOEXEC) = "
                             "5</usr/bin/cat>"] + lines
                built = walk(*lines)
                self.assertEqual(steps.problems(built.rows), [])
                self.assertEqual(tables(built), expected)
                if name.startswith("execveat"):
                    self.assertEqual(built.model.processes[1].name, "cat")

    def test_counts_ends_and_bytes(self):
        built = walk("1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
                     "2 close(4<pipe:[5]>) = 0", "1 close(3<pipe:[5]>) = 0",
                     "2 dup2(3<pipe:[5]>, 0</dev/null>) = 0<pipe:[5]>",
                     '1 write(4<pipe:[5]>, "ab", 2) = 2', "2 close(3<pipe:[5]>) = 0",
                     '2 read(0<pipe:[5]>, "ab", 10) = 2', "2 close(0<pipe:[5]>) = 0",
                     '1 write(4<pipe:[5]>, "c", 1) = -1 EPIPE (Broken pipe)',
                     "1 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=1, si_uid=0} ---",
                     "1 +++ killed by SIGPIPE +++")
        rows = built.rows
        counts = [(s.event.name if s.event.kind == "call" else s.event.kind,
                   s.after.things[0].readers,
                   s.after.things[0].writers, s.after.things[0].buffered)
                  for s in rows if s.after.things]
        self.assertEqual(counts, [
            ("pipe2", 1, 1, 0), ("clone", 1, 1, 0), ("close", 1, 1, 0), ("close", 1, 1, 0),
            ("dup2", 1, 1, 0), ("write", 1, 1, 2), ("close", 1, 1, 2), ("read", 1, 1, 0),
            ("close", 0, 1, 0), ("write", 0, 1, 0), ("signal", 0, 1, 0), ("killed", 0, 0, 0)])
        self.assertEqual([s.crossing for s in rows if s.crossing],
                         ["close", "close", "in", "close", "out", "close", "refused"])
        causes = [c.label for c in steps.causes(rows)]
        self.assertIn("no reader left", causes)

    def test_a_vfork_waits_and_a_descriptor_from_before_the_trace_is_said_so(self):
        built = steps.build(strace_log.parse([
            "1 1.000000 vfork( <unfinished ...>\n",
            "2 1.000100 close(7<pipe:[9]>) = 0\n",
            '2 1.000200 execve("/bin/true", ["true"], 0x1 /* 1 vars */) = 0\n',
            "1 1.000300 <... vfork resumed>) = 2\n"]), given=GIVEN, strict=False)
        vfork = [s.phase for s in built.rows if s.event.name == "vfork"]
        self.assertEqual(vfork, ["begins", "ends"])
        close = next(s for s in built.rows if s.event.name == "close")
        self.assertEqual(close.effect.unknown, ["process 1's child: 7 (pipe:[9]) came from "
                                                "before the trace"])
        self.assertIn("from before the trace", close.note)


if __name__ == "__main__":
    unittest.main()
