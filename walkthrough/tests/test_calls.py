"""Each call that changes a descriptor table, an open file or a pipe's
ends, as the model follows it: a table of short traces, each with every
table it must leave (0 to 2 included), which descriptors share an open
file, each pipe's counts and bytes, and the words a row or the answer
must say, or must not."""

import unittest
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

import recorded  # noqa: F401 (puts the code on the path)
from recorded import reader, steps

from walkthrough.views import moment  # noqa: E402
from walkthrough.views import waits  # noqa: E402

GIVEN = {0: ("/dev/null", "read", None), 1: ("/dev/pts/0", "write", None),
         2: ("/dev/pts/0", "write", 1)}
STD = {0: ("/dev/null", "read", False, "a"), 1: ("/dev/pts/0", "write", False, "b"),
       2: ("/dev/pts/0", "write", False, "b")}


def walk(*lines, fold=False, known=None, given=GIVEN):
    text = [f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
            for i, line in enumerate(lines)]
    return steps.build(reader.parse(text), given=given, known=known, strict=not fold, fold=fold)


def state(built):
    """({pid: {fd: (object, mode, close-on-exec, open file)}}, {object: (readers,
    writers, bytes)}) of the processes alive as the trace ends; open files
    are letters, in the order they first come, so that equal letters share one."""
    now = moment.state(moment.snapshot(built.model))
    letters: Dict[int, str] = {}
    files = {f["id"]: f for f in now["files"]}
    tables = {}
    for p in now["processes"]:
        table = {}
        for slot in p["fds"]:
            f = files[slot["file"]]
            letter = letters.setdefault(slot["file"], "abcdefghijklmnop"[len(letters)])
            table[slot["fd"]] = (f["object"], f["mode"], slot["cloexec"], letter)
        tables[p["pid"]] = table
    things = {o["key"]: (o["readers"], o["writers"], o["bytes"] if o["bytes"] is not None
                         else (o["bytes_at_least"], o["bytes_at_most"])) for o in now["objects"]
              if "readers" in o}
    return tables, things


def said(built):
    """Every row's note, and the answer, as one text."""
    answer = waits.explain(built.model, built.rows[0].time if built.rows else 0)
    return "\n".join([s.note for s in built.rows] + [answer.text()])


@dataclass
class Row:
    name: str
    lines: List[str]
    tables: Dict[int, Dict[int, Tuple]]
    things: Dict[str, Tuple] = field(default_factory=dict)
    says: Tuple[str, ...] = ()
    never: Tuple[str, ...] = ()
    fold: bool = False
    known: Dict[str, str] = field(default_factory=dict)


PIPE = "pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0"
R, W = ("pipe:[5]", "read", False), ("pipe:[5]", "write", False)
PAIR = "socketpair(AF_UNIX, SOCK_STREAM, 0, [3<socket:[10]>, 4<socket:[11]>]) = 0"
SP = "socket:[10]+socket:[11]"


def ends(*held):
    return {fd: (*end, letter) for fd, end, letter in held}


ROWS = [
    Row("socketpair, close-on-exec",
        ["1 socketpair(AF_UNIX, SOCK_STREAM|SOCK_CLOEXEC, 0, [3<socket:[10]>, "
         "4<socket:[11]>]) = 0"],
        {1: {**STD, 3: (SP, "both", True, "c"), 4: (SP, "both", True, "d")}}, {SP: (1, 1, [0, 0])}),
    Row("openat2 and creat",
        ['1 openat2(AT_FDCWD</t>, "f", {flags=O_WRONLY|O_CLOEXEC, resolve=0}, 24) = 3</t/f>',
         '1 creat("/t/g", 0644) = 4</t/g>'],
        {1: {**STD, 3: ("/t/f", "write", True, "c"), 4: ("/t/g", "write", False, "d")}}),
    Row("dup, dup3 with O_CLOEXEC over a descriptor, fcntl F_DUPFD_CLOEXEC",
        ["1 " + PIPE, "1 dup(3<pipe:[5]>) = 5<pipe:[5]>",
         "1 dup3(4<pipe:[5]>, 5<pipe:[5]>, O_CLOEXEC) = 5<pipe:[5]>",
         "1 fcntl(3<pipe:[5]>, F_DUPFD_CLOEXEC, 10) = 10<pipe:[5]>"],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"), (5, ("pipe:[5]", "write", True), "d"),
                           (10, ("pipe:[5]", "read", True), "c"))}},
        {"pipe:[5]": (1, 1, 0)}),
    Row("fcntl F_SETFD on and off",
        ["1 " + PIPE, "1 fcntl(3<pipe:[5]>, F_SETFD, FD_CLOEXEC) = 0",
         "1 fcntl(4<pipe:[5]>, F_SETFD, FD_CLOEXEC) = 0", "1 fcntl(4<pipe:[5]>, F_SETFD, 0) = 0"],
        {1: {**STD, **ends((3, ("pipe:[5]", "read", True), "c"), (4, W, "d"))}}),
    Row("close_range with and without CLOSE_RANGE_CLOEXEC",
        ["1 " + PIPE, "1 close_range(4, 4294967295, CLOSE_RANGE_CLOEXEC) = 0",
         "1 close_range(3, 3, 0) = 0"],
        {1: {**STD, 4: ("pipe:[5]", "write", True, "c")}}, {"pipe:[5]": (0, 1, 0)}),
    Row("a child that shares the table (CLONE_FILES): its close is its parent's",
        ["1 " + PIPE, "1 clone(child_stack=0x1, flags=CLONE_VM|CLONE_FILES|SIGCHLD) = 2",
         "2 close(4<pipe:[5]>) = 0"],
        {1: {**STD, 3: (*R, "c")}, 2: {**STD, 3: (*R, "c")}}, {"pipe:[5]": (1, 0, 0)}),
    Row("unshare(CLONE_FILES): a table of its own, then a close is its own",
        ["1 " + PIPE, "1 clone(child_stack=0x1, flags=CLONE_VM|CLONE_FILES|SIGCHLD) = 2",
         "2 unshare(CLONE_FILES) = 0", "2 close(4<pipe:[5]>) = 0"],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}, 2: {**STD, 3: (*R, "c")}},
        {"pipe:[5]": (1, 1, 0)}),
    Row("a thread (CLONE_THREAD) is its process",
        ["1 " + PIPE, "1 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|"
                      "CLONE_THREAD|CLONE_SYSVSEM, exit_signal=0}, 88) = 3",
         "3 close(4<pipe:[5]>) = 0", "3 exit(0) = ?", "3 +++ exited with 0 +++"],
        {1: {**STD, 3: (*R, "c")}}),
    Row("execveat: the close-on-exec ones go; a failed exec changes nothing",
        ['1 openat(AT_FDCWD</>, "/usr/bin/cat", O_RDONLY|O_PATH|O_CLOEXEC) = 5</usr/bin/cat>',
         "1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_CLOEXEC) = 0",
         '1 execve("/nowhere", ["x"], 0x1 /* 1 vars */) = -1 ENOENT (No such file or '
         'directory)',
         '1 execveat(5</usr/bin/cat>, "", ["cat"], 0x1 /* 1 vars */, AT_EMPTY_PATH) = 0'],
        {1: STD}, says=("cat starts",)),
    Row("an end by a signal closes all it held",
        ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         "2 +++ killed by SIGKILL +++"],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}}, {"pipe:[5]": (1, 1, 0)}),

    # --- what the model got wrong before ------------------------------------------
    Row("a folder's name in octal escapes: its FIFO is found, and named as it is",
        ['1 mknodat(AT_FDCWD</t/caf\\303\\251>, "f\\303\\251", S_IFIFO|0666) = 0',
         '1 openat(AT_FDCWD</t/caf\\303\\251>, "f\\303\\251", O_RDONLY <unfinished ...>'],
        {1: STD}, {"/t/café/fé": (1, 0, 0)},
        says=("waits in its open of fé for reading", "no process has it open for writing"),
        never=("Ã",)),
    Row("a path holding ') = 1' is no result",
        ['1 openat(AT_FDCWD</t>, "x) = 1", O_RDONLY) = 3</t/x) = 1>'],
        {1: {**STD, 3: ("/t/x) = 1", "read", False, "c")}}),
    Row("socket pair: one end closed, the other still held",
        ["1 " + PAIR, '1 write(3<socket:[10]>, "ab", 2) = 2', "1 close(3<socket:[10]>) = 0",
         '1 read(4<socket:[11]>, "ab", 10) = 2'],
        {1: {**STD, 4: (SP, "both", False, "c")}}, {SP: (0, 1, [0, 0])},
        says=("no one holds this end any more",), never=("ends held: 0 and 0", "last descriptor")),
    Row("a descriptor passed over a socket pair is the same open file, in flight too",
        ["1 " + PAIR, "1 pipe2([5<pipe:[7]>, 6<pipe:[7]>], 0) = 0",
         '1 sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1',
         "1 close(6<pipe:[7]>) = 0",
         '1 recvmsg(4<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, '
         'msg_flags=MSG_CMSG_CLOEXEC}, MSG_CMSG_CLOEXEC) = 1'],
        {1: {**STD, 3: (SP, "both", False, "c"), 4: (SP, "both", False, "d"),
             5: ("pipe:[7]", "read", False, "e"), 6: ("pipe:[7]", "write", True, "f")}},
        {"pipe:[7]": (1, 1, 0), SP: (1, 1, [0, 0])},
        says=("a copy in a message not yet received still holds that open file",),
        never=("before the trace", "a reader sees end of file")),
    Row("splice, tee and vmsplice move bytes between pipes",
        ["1 " + PIPE, "1 pipe2([6<pipe:[8]>, 7<pipe:[8]>], 0) = 0",
         '1 write(4<pipe:[5]>, "hello", 5) = 5',
         "1 splice(3<pipe:[5]>, NULL, 7<pipe:[8]>, NULL, 3, 0) = 3",
         "1 tee(6<pipe:[8]>, 4<pipe:[5]>, 2, 0) = 2",
         '1 vmsplice(7<pipe:[8]>, [{iov_base="ab", iov_len=2}], 1, 0) = 2'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"), (6, ("pipe:[8]", "read", False), "e"),
                           (7, ("pipe:[8]", "write", False), "f"))}},
        {"pipe:[5]": (1, 1, 4), "pipe:[8]": (1, 1, 5)}),
    Row("pidfd_getfd: the target's open file, by the target's number",
        ["1 " + PIPE, "1 close(4<pipe:[5]>) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         "2 dup2(3<pipe:[5]>, 9) = 9<pipe:[5]>",
         "1 pidfd_open(2, 0) = 4<anon_inode:[pidfd]>",
         "1 pidfd_getfd(4<anon_inode:[pidfd]>, 9, 0) = 5<pipe:[5]>"],
        {1: {**STD, 3: (*R, "c"), 4: ("pidfd 5:4", "both", True, "d"),
             5: ("pipe:[5]", "read", True, "c")},
         2: {**STD, 3: (*R, "c"), 9: (*R, "c")}},
        {"pipe:[5]": (1, 0, 0)}, never=("before the trace",)),
    Row("pidfd_getfd through a pidfd that is descriptor 0, of a shared table",
        ["1 close(0</dev/null>) = 0", "1 clone(child_stack=0x1, flags=CLONE_FILES|SIGCHLD) = 2",
         "2 pidfd_open(2, 0) = 0<anon_inode:[pidfd]>",
         "2 pidfd_getfd(0<anon_inode:[pidfd]>, 2</dev/pts/0>, 0) = 4</dev/pts/0>"],
        {1: {0: ("pidfd 3:0", "both", True, "a"), 1: (*STD[1][:3], "b"),
             2: (*STD[2][:3], "b"), 4: ("/dev/pts/0", "write", True, "b")},
         2: {0: ("pidfd 3:0", "both", True, "a"), 1: (*STD[1][:3], "b"),
             2: (*STD[2][:3], "b"), 4: ("/dev/pts/0", "write", True, "b")}}),
    Row("a pipe's bytes kept while its one reader is in flight, then received",
        ["1 " + PAIR, "1 pipe2([5<pipe:[7]>, 6<pipe:[7]>], 0) = 0",
         '1 write(6<pipe:[7]>, "x", 1) = 1', "1 close(6<pipe:[7]>) = 0",
         '1 sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[5<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1',
         "1 close(5<pipe:[7]>) = 0",
         '1 recvmsg(4<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[5<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1'],
        {1: {**STD, 3: (SP, "both", False, "c"), 4: (SP, "both", False, "d"),
             5: ("pipe:[7]", "read", False, "e")}},
        {"pipe:[7]": (1, 0, 1), SP: (1, 1, [0, 0])}),
    Row("an exec by a thread that is not the leader",
        ['1 execve("/usr/bin/p", ["p"], 0x1 /* 1 vars */) = 0',
         "1 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|"
         "CLONE_SYSVSEM, exit_signal=0} => {parent_tid=[3]}, 88) = 3",
         "1 pause( <unfinished ...>",
         '3 execve("/bin/true", ["/bin/true"], 0x1 /* 1 vars */ <unfinished ...>',
         "1 <... pause resumed>) = ?", "1 +++ superseded by execve in pid 3 +++",
         "1 <... execve resumed>) = 0",
         "1 read(0</dev/null>, ..., 1) = 0"],
        {1: STD}, says=("becomes /bin/true",),
        never=("before the trace", "goes on as 3")),
    Row("a signal ignored, the row that said so folded away, and in a child",
        ['1 execve("/usr/bin/p", ["p"], 0x1 /* 1 vars */) = 0',
         "1 rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=SA_RESTORER, "
         "sa_restorer=0x1}, NULL, 8) = 0",
         "1 " + PIPE, "1 close(3<pipe:[5]>) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '2 write(4<pipe:[5]>, "x", 1) = -1 EPIPE (Broken pipe)',
         "2 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=2, si_uid=0} ---"],
        {1: {**STD, 4: (*W, "c")}, 2: {**STD, 4: (*W, "c")}}, fold=True,
        says=("ignores it and goes on",), never=("by default it ends",)),
    Row("a pid used again is a new process, with nothing of the old one",
        ['1 execve("/usr/bin/p", ["p"], 0x1 /* 1 vars */) = 0',
         "1 " + PIPE,
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 7",
         "7 read(3<pipe:[5]>,  <unfinished ...>",
         "7 +++ killed by SIGKILL +++",
         "1 close(3<pipe:[5]>) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>",
         '7 write(4<pipe:[5]>, "x", 1) = -1 EPIPE (Broken pipe)',
         "1 <... clone resumed>) = 7",
         "7 pause( <unfinished ...>"],
        {1: {**STD, 4: (*W, "c")}, 7: {**STD, 4: (*W, "c")}}, {"pipe:[5]": (0, 1, 0)},
        never=("before the trace",)),
    Row("ioctl FIONCLEX: an end kept across a child's exec, unused, is a leak",
        ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_CLOEXEC) = 0",
         "1 ioctl(4<pipe:[5]>, FIONCLEX) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '2 execve("/bin/true", ["true"], 0x1 /* 1 vars */) = 0',
         "1 fcntl(3<pipe:[5]>, 0x403 /* F_??? */, 0x4) = 0"],
        {1: {**STD, 3: ("pipe:[5]", "read", True, "c"), 4: ("pipe:[5]", "write", False, "d")},
         2: {**STD, 4: ("pipe:[5]", "write", False, "d")}},
        says=("leak: true (2) kept fd 4", "asks whether two descriptors lead to one open file"),
        never=("copies descriptor",)),
    Row("clone3 with CLONE_PIDFD: the pidfd is the parent's alone",
        ["1 clone3({flags=CLONE_PIDFD, pidfd=0x7ffe, exit_signal=SIGCHLD, stack=NULL, "
         "stack_size=0} => {pidfd=[3<anon_inode:[pidfd]>]}, 88) = 2",
         "2 pause( <unfinished ...>"],
        {1: {**STD, 3: ("pidfd 1:3", "both", True, "c")}, 2: STD},
        never=("before the trace",)),
    Row("a read that asks for no bytes is no end of file",
        ["1 " + PIPE, '1 read(3<pipe:[5]>, "", 0) = 0'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}}, says=("asks for no bytes",),
        never=("end of file",), fold=True),
    Row("a write into a pipe whose reader waits wakes it, and says no more",
        ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         "2 read(3<pipe:[5]>,  <unfinished ...>", '1 write(4<pipe:[5]>, "x", 1) = 1',
         '2 <... read resumed>"x", 1) = 1'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}, 2: {**STD, **ends((3, R, "c"),
                                                                       (4, W, "d"))}},
        {"pipe:[5]": (1, 1, 0)}, says=("process 1's child (2) waits in its read, and is woken",),
        never=("until a reader reads them",)),
    Row("a partial write, two writers' atomic writes, and SIGPIPE's default end",
        ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '1 write(4<pipe:[5]>, "x"..., 100000) = 65536',
         '2 write(4<pipe:[5]>, "y", 1) = -1 EAGAIN (Resource temporarily unavailable)',
         "1 close(3<pipe:[5]>) = 0", "2 close(3<pipe:[5]>) = 0",
         '2 write(4<pipe:[5]>, "y", 1) = -1 EPIPE (Broken pipe)',
         "2 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=2, si_uid=0} ---",
         "2 +++ killed by SIGPIPE +++",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 3",
         '1 write(4<pipe:[5]>, "z", 1) = -1 EPIPE (Broken pipe)'],
        {1: {**STD, 4: (*W, "c")}, 3: {**STD, 4: (*W, "c")}},
        says=("a partial write: 65,536 of the 100,000 bytes asked went into the pipe (a",
              "a write of more than 4,096 bytes, PIPE_BUF, may be cut by another writer's",
              "has ended by SIGPIPE, as SIGPIPE does by default")),
    Row("a write blocked to the end: every slot of its pipe in use, its own pages",
        ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '1 write(4<pipe:[5]>, "x"..., 1000000 <unfinished ...>',
         '2 read(3<pipe:[5]>, "x"..., 131072) = 131072'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}, 2: {**STD, **ends((3, R, "c"),
                                                                       (4, W, "d"))}},
        {"pipe:[5]": (1, 1, (61441, 65536))}),
    Row("FIFO notes: O_RDWR, a writer there already, one of three readers",
        ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
         '1 openat(AT_FDCWD</t>, "f", O_RDWR) = 3</t/f>',
         '1 openat(AT_FDCWD</t>, "f", O_RDONLY) = 4</t/f>',
         "1 dup(4</t/f>) = 5</t/f>", "1 dup(4</t/f>) = 6</t/f>", "1 close(5</t/f>) = 0",
         '1 newfstatat(AT_FDCWD</t>, "g", {st_mode=S_IFDIR|0755, st_size=4096, ...}, 0) = 0'],
        {1: {**STD, 3: ("/t/f", "both", False, "c"), 4: ("/t/f", "read", False, "d"),
             6: ("/t/f", "read", False, "d")}}, {"/t/f": (2, 1, 0)},
        says=("for reading and writing", "a writer has it open already", "looks at g"),
        never=("waits in its open already", "last descriptor", "checks what its")),
    Row("mknodat's EEXIST says nothing of what is there",
        ['1 mknodat(AT_FDCWD</t>, "my_pipe", S_IFIFO|0666) = -1 EEXIST (File exists)'],
        {1: STD}, says=("whatever it is",), never=("a FIFO",), known={"/t/my_pipe": "fifo"}),
    Row("a descriptor passed in a message is named where it goes and where it comes",
        ["1 " + PAIR, "1 pipe2([5<pipe:[7]>, 6<pipe:[7]>], 0) = 0", "1 close(5<pipe:[7]>) = 0",
         '1 sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1',
         "1 close(6<pipe:[7]>) = 0",
         '1 recvmsg(4<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[5<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1'],
        {1: {**STD, 3: (SP, "both", False, "c"), 4: (SP, "both", False, "d"),
             5: ("pipe:[7]", "write", False, "e")}}, {"pipe:[7]": (0, 1, 0), SP: (1, 1, [0, 0])},
        says=("1 byte into socket pair [10]+[11], and it passes fd 6, the writing end of "
              "pipe [7]", "its writing end; still held by a message not yet received",
              "1 byte, and the writing end of pipe [7] arrives as fd 5"), fold=True),
    Row("the same, in the full notes",
        ["1 " + PAIR, "1 pipe2([5<pipe:[7]>, 6<pipe:[7]>], 0) = 0",
         '1 sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1',
         "1 close(6<pipe:[7]>) = 0",
         '1 recvmsg(4<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
         'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
         'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
         '0) = 1'],
        {1: {**STD, 3: (SP, "both", False, "c"), 4: (SP, "both", False, "d"),
             5: ("pipe:[7]", "read", False, "e"), 6: ("pipe:[7]", "write", False, "f")}},
        says=("into socket pair [10]+[11], until a reader reads them, and it passes fd 6, the "
              "writing end of pipe [7], open while the message is on its way",
              "its read: 1 byte in one piece, and the writing end of pipe [7] arrives as fd 6"),
        never=("descriptors 6",)),
    Row("an exec drops three descriptors, and keeps ends of two pipes, each named",
        ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_CLOEXEC) = 0",
         "1 pipe2([5<pipe:[6]>, 6<pipe:[6]>], 0) = 0", "1 pipe2([7<pipe:[8]>, 8<pipe:[8]>], 0) = 0",
         "1 fcntl(5<pipe:[6]>, F_SETFD, FD_CLOEXEC) = 0", "1 close(7<pipe:[8]>) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '2 execve("/bin/true", ["true"], 0x1 /* 1 vars */) = 0'],
        {1: {**STD, 3: ("pipe:[5]", "read", True, "c"), 4: ("pipe:[5]", "write", True, "d"),
             5: ("pipe:[6]", "read", True, "e"), 6: ("pipe:[6]", "write", False, "f"),
             8: ("pipe:[8]", "write", False, "g")},
         2: {**STD, 6: ("pipe:[6]", "write", False, "f"), 8: ("pipe:[8]", "write", False, "g")}},
        says=("close-on-exec drops its 3, 4 and 5, so the writing end of pipe [5] is process "
              "1's alone", "it keeps 6 (the writing end of pipe [6]) and 8 (the writing end of "
              "pipe [8]), which have no close-on-exec"),
        never=("3 and 4 and 5", "the writing end of the pipe), ")),
    Row("standard output closed by the program, not said to be the C library's",
        ["1 close(1</dev/pts/0>) = 0"],
        {1: {0: STD[0], 2: STD[2]}}, says=("closes its standard output",),
        never=("C library",)),

    # --- what planted faults showed no test looked at ------------------------------
    Row("writev and pwritev2: the vectors' lengths are what was asked",
        ["1 " + PIPE, '1 writev(4<pipe:[5]>, [{iov_base="ab", iov_len=2}, {iov_base="cd", '
         'iov_len=2}], 2) = 3',
         '1 pwritev2(4<pipe:[5]>, [{iov_base="efgh", iov_len=4}], 1, -1, 0) = 4'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}}, {"pipe:[5]": (1, 1, 7)},
        says=("a partial write: 3 of the 4 bytes asked went into the pipe",
              "4 bytes in one write")),
    Row("an interrupted pause (ERESTARTNOHAND) is said to be one",
        ["1 pause() = ? ERESTARTNOHAND (To be restarted if no handler)",
         "1 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=2, si_uid=0} ---"],
        {1: STD}, says=("interrupted by SIGUSR1",)),
    Row("vmsplice into a pipe, and through an O_RDWR FIFO into it too",
        ["1 " + PIPE, '1 vmsplice(4<pipe:[5]>, [{iov_base="abc", iov_len=3}], 1, 0) = 3',
         '1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
         '1 openat(AT_FDCWD</t>, "f", O_RDWR) = 5</t/f>',
         '1 vmsplice(5</t/f>, [{iov_base="de", iov_len=2}], 1, 0) = 2'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d")), 5: ("/t/f", "both", False, "e")}},
        {"pipe:[5]": (1, 1, 3), "/t/f": (1, 1, 2)}),
    Row("a mknodat the trace never saw return made no FIFO",
        ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666 <unfinished ...>',
         '2 openat(AT_FDCWD</t>, "f", O_RDONLY) = 3</t/f>'],
        {1: STD, 2: {**STD, 3: ("/t/f", "read", False, "c")}}, never=("waits in its open",)),
    Row("an open of no path (NULL) makes nothing of it",
        ["1 openat(AT_FDCWD</t>, NULL, O_RDONLY) = -1 EFAULT (Bad address)"], {1: STD}),
    Row("open, not openat, of a FIFO that waits counts from its start",
        ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666) = 0',
         '1 open("/t/f", O_WRONLY <unfinished ...>'],
        {1: STD}, {"/t/f": (0, 1, 0)}, says=("waits in its open of f",)),
    Row("a write's result is no child",
        ["1 " + PIPE, '1 write(4<pipe:[5]>, "ab", 2) = 2', "2 getpid() = 2"],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}, 2: STD}),
    Row("FIONBIO sets O_NONBLOCK for every descriptor of the open file",
        ["1 " + PIPE, "1 ioctl(3<pipe:[5]>, FIONBIO, [1]) = 0",
         "1 read(3<pipe:[5]>, 0x1, 10) = -1 EAGAIN (Resource temporarily unavailable)"],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}},
        says=("non-blocking (O_NONBLOCK, from its ioctl)",)),
    Row("pidfd_getfd uses the end it copies: no leak of it is said",
        ["1 " + PIPE, "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         "1 close(4<pipe:[5]>) = 0", "2 close(3<pipe:[5]>) = 0",
         "1 pidfd_open(2, 0) = 5<anon_inode:[pidfd]>",
         "1 pidfd_getfd(5<anon_inode:[pidfd]>, 4, 0) = 6<pipe:[5]>"],
        {1: {**STD, 3: (*R, "c"), 5: ("pidfd 5:5", "both", True, "d"),
             6: ("pipe:[5]", "write", True, "e")},
         2: {**STD, 4: (*W, "e")}}, never=("leak",)),
    Row("a FIFO that a stat showed: its open waits",
        ['1 newfstatat(AT_FDCWD</t>, "f", {st_mode=S_IFIFO|0644, st_size=0, ...}, 0) = 0',
         '1 openat(AT_FDCWD</t>, "f", O_RDONLY <unfinished ...>'],
        {1: STD}, {"/t/f": (1, 0, 0)}),
    Row("an end kept across an exec and never used is said so",
        ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",
         '1 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0',
         '1 execve("/bin/cat", ["cat"], 0x1 /* 1 vars */) = 0'],
        {1: {**STD, **ends((3, R, "c"), (4, W, "d"))}},
        says=("kept fd 4, the writing end of pipe [5], across its exec",
              "kept fd 3, the reading end of pipe [5], across its exec")),
    Row("a mknodat still in the call at the stop waits for no one",
        ['1 mknodat(AT_FDCWD</t>, "f", S_IFIFO|0666 <unfinished ...>'],
        {1: STD}, never=("waits in mknodat",)),
]


class Calls(unittest.TestCase):
    def test_a_table_of_calls(self):
        for row in ROWS:
            with self.subTest(row.name):
                built = walk(*row.lines, fold=row.fold, known=row.known or None)
                if not row.fold:
                    self.assertEqual(steps.problems(built.rows), [])
                tables, things = state(built)
                self.assertEqual(tables, row.tables)
                if row.things:  # every pipe, FIFO and socket pair of the run
                    self.assertEqual(things, row.things)
                text = said(built)
                for words in row.says:
                    self.assertIn(words, text)
                for words in row.never:
                    self.assertNotIn(words, text)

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
        # dup2 onto 0 closed the /dev/null that was there: the row says so.
        dup = next(s for s in rows if s.event.name == "dup2")
        self.assertEqual(dup.effect.implicit, (0,))

    def test_a_vfork_waits_and_a_descriptor_from_before_the_trace_is_said_so(self):
        built = steps.build(reader.parse([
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
