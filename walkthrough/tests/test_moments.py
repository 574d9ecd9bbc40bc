"""Every row as the kernel had it: a table of short traces, each with the
state the rows must show at chosen calls (a pipe's bytes, or their bounds
where the trace cannot say, never above the capacity; which calls wait;
what a signal did; each end of a socket pair; records; descriptors sent
and let go), in the JSON form the walkthrough writes."""

import unittest
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import recorded  # noqa: F401 (puts the code on the path)
from recorded import reader, steps

from walkthrough.backends import terminal
from walkthrough.views import moment

GIVEN = {0: ("/dev/null", "read", None), 1: ("/dev/pts/0", "write", None),
         2: ("/dev/pts/0", "write", 1)}
PIPE = "pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0"
FORK = "clone(child_stack=NULL, flags=SIGCHLD) = 2"
PAIR = "socketpair(AF_UNIX, {kind}, 0, [3<socket:[10]>, 4<socket:[11]>]) = 0"
SP = "socket:[10]+socket:[11]"
FULL = ['1 write(4<pipe:[5]>, "y\\ny\\n"..., 8192) = 8192'] * 8


def walk(lines, fold=False, every=False):
    """The rows of a trace of lines "PID CALL", a millisecond apart."""
    text = [f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
            for i, line in enumerate(lines)]
    return steps.build(reader.parse(text), given=GIVEN, strict=not fold, fold=fold,
                       every=every)


def state_of(step) -> dict:
    return moment.state(step.after)


def bytes_of(state: dict, key: str):
    """What the state says a channel holds: a count, or (at least, at most)."""
    obj = next(o for o in state["objects"] if o["key"] == key)
    if obj["bytes"] is not None:
        return obj["bytes"]
    return (obj["bytes_at_least"], obj["bytes_at_most"])


@dataclass
class Case:
    name: str
    lines: List[str]
    # (index of the trace line whose last row is meant, the channel's key,
    # what it holds then: a count, [per end], or (at least, at most))
    holds: List[Tuple[int, str, object]] = field(default_factory=list)
    waits: Dict[int, bool] = field(default_factory=dict)  # line index: a wait or not
    says: Tuple[str, ...] = ()  # words some row's note must hold
    never: Tuple[str, ...] = ()
    fold: bool = False


def row_of(built, lines, index):
    """The last row of the event that begins on this line of the trace."""
    number = index + 1
    found = [s for s in built.rows if s.event.line == number]
    return found[-1] if found else None


CASES = [
    Case("a write that waits for room puts nothing in until a read frees a slot, and the "
         "pipe never holds more than its capacity",
         ["1 " + PIPE, "1 " + FORK, *FULL,
          '1 write(4<pipe:[5]>, "y\\ny\\n"..., 8192 <unfinished ...>',
          '2 read(3<pipe:[5]>, "y\\ny\\n"..., 8192) = 8192',
          "1 <... write resumed>) = 8192"],
         holds=[(9, "pipe:[5]", 65536), (11, "pipe:[5]", (57344, 65536)),
                (10, "pipe:[5]", 65536)],
         waits={10: True}),
    Case("a write of PIPE_BUF bytes or fewer goes in whole or not at all",
         ["1 " + PIPE, "1 " + FORK, *(['1 write(4<pipe:[5]>, "x"..., 4096) = 4096'] * 16),
          '1 write(4<pipe:[5]>, "x"..., 4096 <unfinished ...>',
          '2 read(3<pipe:[5]>, "x"..., 100) = 100',
          '2 read(3<pipe:[5]>, "x"..., 65536) = 65436',
          "1 <... write resumed>) = 4096"],
         holds=[(19, "pipe:[5]", 65436), (20, "pipe:[5]", (0, 4096)), (18, "pipe:[5]", 4096)],
         waits={18: True}),
    Case("a small write merges into the newest page, and waits only when no slot is free "
         "for it",
         ["1 " + PIPE, *(['1 write(4<pipe:[5]>, "x"..., 4096) = 4096'] * 15),
          '1 write(4<pipe:[5]>, "x"..., 4000) = 4000', '1 write(4<pipe:[5]>, "x"..., 96) = 96',
          '1 write(4<pipe:[5]>, "x", 1 <unfinished ...>', "2 getpid() = 2",
          "1 <... write resumed>) = 1 <0.002000>"],
         holds=[(17, "pipe:[5]", 65536)], waits={18: True}),
    Case("a dup2 that strace shows split is one row, never a wait",
         ["1 " + PIPE, "1 " + FORK, "2 dup2(4<pipe:[5]>, 1</dev/pts/0> <unfinished ...>",
          "1 getpid() = 1", "2 <... dup2 resumed>) = 1<pipe:[5]> <0.001719>"],
         waits={2: False}, never=("waited",)),
    Case("a write that did not wait lands where it began: its reader's read comes after it",
         ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
          '1 openat(AT_FDCWD</t>, "f", O_RDWR) = 3</t/f>',
          '1 write(3</t/f>, "abc", 3 <unfinished ...>',
          '1 <... write resumed>) = 3'],
         holds=[(2, "/t/f", 3)], waits={2: False}),
    Case("a read that took bytes written since it began ran after that write",
         ["1 " + PIPE, "1 " + FORK, '1 write(4<pipe:[5]>, "ab", 2) = 2',
          '2 read(3<pipe:[5]>,  <unfinished ...>', '1 write(4<pipe:[5]>, "cd", 2) = 2',
          '2 <... read resumed>"abcd", 100) = 4'],
         holds=[(3, "pipe:[5]", 0), (4, "pipe:[5]", 4)]),
    Case("a signal whose action is the default ends a FIFO's open, and its death is a row",
         ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
          '1 openat(AT_FDCWD</t>, "f", O_RDONLY <unfinished ...>', "2 kill(1, SIGTERM) = 0",
          "1 <... openat resumed>) = ? ERESTARTSYS (To be restarted if SA_RESTART is set)",
          "1 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=2, si_uid=0} ---",
          "1 +++ killed by SIGTERM +++"],
         says=("interrupted by SIGTERM, whose action is the default",
               "SIGTERM comes, and its action is the default: it ends",
               "has ended by SIGTERM, as SIGTERM does by default"),
         never=("fails with EINTR",), fold=True),
    Case("a handler without SA_RESTART: the call fails with EINTR",
         ["1 " + PIPE, "1 rt_sigaction(SIGUSR1, {sa_handler=0x1, sa_mask=[], "
          "sa_flags=SA_RESTORER, sa_restorer=0x2}, NULL, 8) = 0",
          "1 read(3<pipe:[5]>,  <unfinished ...>", "2 kill(1, SIGUSR1) = 0",
          "1 <... read resumed>0x1, 10) = ? ERESTARTSYS (To be restarted if SA_RESTART is set)",
          "1 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=2, si_uid=0} ---",
          "1 rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call)"],
         says=("its handler runs, and the call fails with EINTR (its handler was set without "
               "SA_RESTART)",)),
    Case("each end of a socket pair has its own bytes",
         ["1 " + PAIR.format(kind="SOCK_STREAM"), '1 write(3<socket:[10]>, "ping", 4) = 4',
          '1 read(4<socket:[11]>, "pi", 2) = 2'],
         holds=[(1, SP, [0, 4]), (2, SP, [0, 2])],
         says=("4 bytes",)),
    Case("a read of a socket pair's end that nothing was sent to waits",
         ["1 " + PAIR.format(kind="SOCK_STREAM"), '1 write(3<socket:[10]>, "ping", 4) = 4',
          "1 read(3<socket:[10]>,  <unfinished ...>", "2 getpid() = 2",
          '1 <... read resumed>"pong", 10) = 4'],
         waits={2: True}),
    Case("a packet pipe (O_DIRECT): a short read drops the rest of the packet",
         ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_DIRECT) = 0",
          '1 write(4<pipe:[5]>, "x"..., 1000) = 1000', '1 write(4<pipe:[5]>, "y"..., 10) = 10',
          '1 read(3<pipe:[5]>, "x"..., 10) = 10'],
         holds=[(2, "pipe:[5]", 1010), (3, "pipe:[5]", 10)]),
    Case("seqpacket and datagram pairs: a read takes one record and drops its rest",
         ["1 " + PAIR.format(kind="SOCK_SEQPACKET"), '1 write(3<socket:[10]>, "x"..., 100) = 100',
          '1 write(3<socket:[10]>, "y"..., 5) = 5', '1 read(4<socket:[11]>, "xxx", 3) = 3'],
         holds=[(3, SP, [0, 5])]),
    Case("descriptors sent and received by a plain read are let go by the kernel",
         ["1 " + PIPE, "1 " + PAIR.format(kind="SOCK_STREAM").replace("3<", "5<", 1).replace(
             "4<socket", "6<socket"),
          '1 sendmsg(5<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
          'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
          'cmsg_type=SCM_RIGHTS, cmsg_data=[4<pipe:[5]>]}], msg_controllen=24, msg_flags=0}, '
          '0) = 1',
          "1 close(4<pipe:[5]>) = 0",
          '1 read(6<socket:[11]>, "x", 10) = 1'],
         holds=[(3, "pipe:[5]", 0)],
         says=("a copy in a message not yet received still holds that open file",)),
    Case("a recvmsg with too short a control buffer: the kernel lets the descriptors go",
         ["1 " + PIPE, "1 " + PAIR.format(kind="SOCK_STREAM").replace("3<", "5<", 1).replace(
             "4<socket", "6<socket"),
          '1 sendmsg(5<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
          'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
          'cmsg_type=SCM_RIGHTS, cmsg_data=[4<pipe:[5]>]}], msg_controllen=24, msg_flags=0}, '
          '0) = 1',
          "1 close(4<pipe:[5]>) = 0",
          '1 recvmsg(6<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
          'iov_len=10}], msg_iovlen=1, msg_controllen=0, msg_flags=MSG_CTRUNC}, 0) = 1'],
         holds=[(4, SP, [0, 0])]),
    Case("a descriptor of a deleted file is kept, named as deleted",
         ['1 openat(AT_FDCWD</t>, "t", O_RDWR|O_CREAT|O_TRUNC, 0600) = 3</t/t>',
          '1 unlink("/t/t") = 0',
          "1 dup2(3</t/t>(deleted), 7) = 7</t/t>(deleted)",
          '1 openat(AT_FDCWD</t>, "t", O_RDONLY|O_CREAT, 0600) = 4</t/t>'],
         says=("t (deleted)",)),
    Case("F_SETPIPE_SZ and O_NONBLOCK are rows, and EAGAIN says why",
         ["1 " + PIPE, "1 fcntl(4<pipe:[5]>, F_SETPIPE_SZ, 4096) = 4096",
          "1 fcntl(4<pipe:[5]>, F_SETFL, O_NONBLOCK) = 0",
          '1 write(4<pipe:[5]>, "x"..., 4096) = 4096',
          '1 write(4<pipe:[5]>, "x", 1) = -1 EAGAIN (Resource temporarily unavailable)'],
         holds=[(3, "pipe:[5]", 4096)],
         says=("the pipe now holds up to 4,096 bytes",
               "sets O_NONBLOCK on its open file, for every descriptor of it: a read or write "
               "that would wait fails with EAGAIN instead",
               "fails with EAGAIN: the pipe has no room for it (it holds 4,096 bytes, as "
               "F_SETPIPE_SZ made it), and its open file is non-blocking (O_NONBLOCK, from its "
               "fcntl)"), fold=True),
    Case("sendmmsg counts bytes, not messages",
         ["1 " + PAIR.format(kind="SOCK_DGRAM"),
          '1 sendmmsg(3<socket:[10]>, [{msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[{'
          'iov_base="ab", iov_len=2}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, msg_len=2},'
          ' {msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="cde", iov_len=3}], '
          'msg_iovlen=1, msg_controllen=0, msg_flags=0}, msg_len=3}], 2, 0) = 2'],
         holds=[(1, SP, [0, 5])], says=("5 bytes in 2 messages",)),
    Case("a wait for a child that has ended already does not wait",
         ["1 " + FORK, "2 exit_group(0) = ?", "2 +++ exited with 0 +++",
          "1 wait4(-1,  <unfinished ...>", "3 getpid() = 3",
          "1 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2 <0.002>"],
         waits={3: False}),
]


class Moments(unittest.TestCase):
    def test_each_case_at_its_rows(self):
        for case in CASES:
            with self.subTest(case.name):
                built = walk(case.lines, fold=case.fold)
                for index, key, want in case.holds:
                    row = row_of(built, case.lines, index)
                    self.assertIsNotNone(row, f"no row for line {index + 1}")
                    self.assertEqual(bytes_of(state_of(row), key), want,
                                     f"after {case.lines[index]!r}")
                for index, wants in case.waits.items():
                    phases = [s.phase for s in built.rows if s.event.line == index + 1]
                    self.assertEqual("begins" in phases, wants, (case.lines[index], phases))
                notes = "\n".join(s.note for s in built.rows)
                for words in case.says:
                    self.assertIn(words, notes)
                for words in case.never:
                    self.assertNotIn(words, notes)

    def test_no_row_of_any_recorded_run_holds_more_than_its_pipe_can(self):
        for name in recorded.ALL_RUNS:
            with self.subTest(name):
                for row in recorded.run_walk(name).rows:
                    for thing in row.after.things if row.after is not None else ():
                        if thing.kind in ("pipe", "fifo"):
                            self.assertLessEqual(thing.most, thing.capacity, row.text)
                            self.assertLessEqual(thing.buffered, thing.most, row.text)

    def test_a_socket_pairs_bytes_are_said_by_the_end_that_reads_them(self):
        built = walk(["1 " + PAIR.format(kind="SOCK_STREAM"),
                      '1 write(3<socket:[10]>, "ping", 4) = 4',
                      '1 write(4<socket:[11]>, "po", 2) = 2'], fold=True)
        states = [e.state for e in terminal.entries(built, True) if e.state]
        self.assertEqual(states[-1], "» open files of each end: 1 and 1; 2 bytes toward "
                                     "socket:[10], 4 bytes toward socket:[11]")

    def test_every_call_signal_and_end_is_a_row_of_its_own_with_all(self):
        lines = ["1 " + PIPE, "1 " + FORK, '1 write(4<pipe:[5]>, "ab", 2) = 2',
                 '1 write(4<pipe:[5]>, "cd", 2) = 2', "1 getpid() = 1",
                 "2 --- SIGWINCH {si_signo=SIGWINCH, si_code=SI_KERNEL} ---",
                 "2 +++ exited with 0 +++"]
        every = walk(lines, fold=True, every=True)
        self.assertEqual([s.event.line for s in every.rows], list(range(1, len(lines) + 1)))
        folded = walk(lines, fold=True)
        writes = [s for s in folded.rows if s.event.name == "write"]
        self.assertEqual([s.repeats for s in writes], [2])


if __name__ == "__main__":
    unittest.main()
