"""The generator's own account of what the kernel holds as a program runs:
descriptor tables, open files, pipes, FIFOs, socket pairs and the messages
queued in them, and the calls each process and thread ends in. It is kept
only as far as the programs go, one process at a time."""

from dataclasses import dataclass, field
from typing import Dict, List, Set

MOST_CHUNKS = 12  # page buffers a pipe may use, counted high; it has 16


@dataclass(eq=False)
class Obj:
    """A pipe, FIFO, socket pair, /dev/null or pidfd's process."""

    kind: str  # "pipe", "fifo", "pair", "null", "pidfd"
    name: str  # a pipe's or pair's letter, a FIFO's file name
    bytes: int = 0  # pipe, FIFO
    chunks: int = 0  # page buffers it may use since it was last empty
    # A socket pair's messages toward each end: ["data", n] or ["fds", [File]].
    queue: List[list] = field(default_factory=lambda: [[], []])
    quiet: Set[int] = field(default_factory=set)  # ends a last read waits on: no byte comes
    full: bool = False  # a last write waits on it: nobody reads it
    made: bool = False  # a FIFO: mkfifo has made it
    reset: bool = False  # a socket let go with bytes unread toward it, its peer still open
    target: str = ""  # a pidfd: the process


@dataclass(eq=False)
class File:
    obj: Obj
    mode: str  # "r", "w", "rw"
    end: int = 0  # a socket pair's end
    nonblock: bool = False
    refs: int = 0  # descriptors, and copies in flight
    waiting: str = ""  # a FIFO's open that waits: the process in it
    cloexec: bool = False  # a waiting open's O_CLOEXEC, for its descriptor


@dataclass(eq=False)
class Slot:
    file: File
    cloexec: bool


@dataclass(eq=False)
class Table:
    fds: Dict[int, Slot] = field(default_factory=dict)
    pinned: Set[int] = field(default_factory=set)  # a last call uses them


@dataclass(eq=False)
class Proc:
    name: str  # "main", "c1", "t2": its pid's variable, or its thread's function
    kind: str  # "main", "fork", "vfork", "clone", "thread"
    table: Table
    process: str  # a thread's process; the process's own name otherwise
    knows: Set[str] = field(default_factory=set)  # pid variables set in its memory
    done: bool = False
    settled: bool = True  # its table changes no more behind the others' backs
    threads: int = 0


class Sim:
    def __init__(self):
        null = Obj("null", "/dev/null")
        stdin, out = File(null, "r", refs=1), File(null, "w", refs=2)
        self.objs: List[Obj] = [null]
        self.files: List[File] = [stdin, out]
        table = Table({0: Slot(stdin, False), 1: Slot(out, False), 2: Slot(out, False)})
        self.procs: Dict[str, Proc] = {"main": Proc("main", "main", table, "main")}
        self.names = 0

    def name(self, prefix: str) -> str:
        self.names += 1
        return f"{prefix}{self.names}"

    def count(self, obj: Obj, mode: str) -> int:
        """Open files of it with that mode, as the kernel counts: opens that
        wait and copies in flight too."""
        return sum(1 for f in self.files if f.obj is obj and mode in f.mode and
                   (f.refs > 0 or f.waiting))

    def end_open(self, obj: Obj, end: int) -> bool:
        return any(f.obj is obj and f.end == end and f.refs > 0 for f in self.files)

    def new_file(self, obj: Obj, mode: str, **kw) -> File:
        f = File(obj, mode, **kw)
        self.files.append(f)
        return f

    def put(self, table: Table, fd: int, f: File, cloexec: bool) -> None:
        if fd in table.fds:
            self.drop(table, fd)
        f.refs += 1
        table.fds[fd] = Slot(f, cloexec)

    def drop(self, table: Table, fd: int) -> None:
        self.unref(table.fds.pop(fd).file)

    def unref(self, f: File) -> None:
        f.refs -= 1
        if f.refs > 0 or f.waiting:
            return
        self.files.remove(f)
        obj = f.obj
        if obj.kind == "pair":
            # A socket let go takes the messages still queued toward it, and
            # its peer's next read fails with ECONNRESET: the programs keep
            # out of that.
            if obj.queue[f.end] and self.end_open(obj, 1 - f.end):
                obj.reset = True
            for item in obj.queue[f.end]:
                if item[0] == "fds":
                    for sent in item[1]:
                        self.unref(sent)
            obj.queue[f.end] = []
        elif obj.kind in ("pipe", "fifo") and not self.count(obj, "r") and \
                not self.count(obj, "w"):
            obj.bytes = obj.chunks = 0  # the bytes go with the last open of it

    def sound(self) -> bool:
        """Nothing done so far wakes a last call: a read's pipe gets no
        byte and keeps a writer, a write's pipe keeps a reader."""
        for obj in self.objs:
            if obj.reset:
                return False
            if obj.kind == "pair":
                for end in obj.quiet:
                    if obj.queue[end] or not self.end_open(obj, 1 - end):
                        return False
            elif obj.kind in ("pipe", "fifo"):
                if obj.quiet and (obj.bytes or not self.count(obj, "w")):
                    return False
                if obj.full and not self.count(obj, "r"):
                    return False
                if obj.chunks > MOST_CHUNKS:
                    return False
        return True

    def lowest(self, table: Table, low: int = 0) -> int:
        fd = low
        while fd in table.fds:
            fd += 1
        return fd

    def release_waiting(self, obj: Obj, mode: str) -> None:
        """An open of the other side lets a FIFO's waiting opens return."""
        for f in list(self.files):
            if f.obj is obj and f.waiting and mode in f.mode:
                proc = self.procs[f.waiting]
                f.waiting = ""
                self.put(proc.table, self.lowest(proc.table), f, f.cloexec)
                proc.settled = False
