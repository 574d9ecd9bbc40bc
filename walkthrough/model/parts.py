"""The model's parts: what descriptors lead to (things), open files,
descriptors, tables, signal dispositions, processes; what a step did (an
Effect) and what a blocked call waits on. Plain records: only model.py
changes them."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Tuple

from ..events.calls import Event
from .channels import CAPACITY, Buffer, Queue

CHANNELS = ("pipe", "fifo", "socketpair")
MODES = ("read", "write", "both", "path")
PIPE_CAPACITY = CAPACITY  # bytes, until F_SETPIPE_SZ says otherwise
STANDARD = {0: "standard input", 1: "standard output", 2: "standard error"}


@dataclass(eq=False)
class Thing:
    """What descriptors lead to."""

    key: str
    label: str  # what -y shows for it; "" until the trace has shown it
    kind: str  # "pipe", "fifo", "socketpair", "file", "terminal", "null", "pidfd", ...
    made: bool  # made or opened in the trace, not handed to it
    buffer: Buffer = field(default_factory=Buffer)  # a pipe's or FIFO's bytes
    queues: Tuple[Queue, Queue] = field(default_factory=lambda: (Queue(), Queue()))  # a pair's
    readers: int = 0  # open files that read it, as the kernel counts
    writers: int = 0
    waiting_readers: int = 0  # of those, opens that still wait for the other side
    waiting_writers: int = 0
    held: List[int] = field(default_factory=lambda: [0, 0])  # socket pair: open files per end
    ends: Tuple[str, ...] = ()  # a socket pair's two sockets
    socket: str = "stream"  # a socket pair's type: "stream", "seqpacket" or "dgram"
    path: str = ""  # a FIFO's or a file's path
    bytes_known: bool = True  # /proc cannot always tell how many bytes a pipe holds
    target: int = 0  # a pidfd's process
    sized: bool = False  # F_SETPIPE_SZ gave it its capacity

    @property
    def buffered(self) -> int:
        """The bytes surely in it (a socket pair: toward both ends)."""
        return sum(self.toward) if self.kind == "socketpair" else self.buffer.low

    @property
    def most(self) -> int:
        """The bytes that may be in it: more than `buffered` only where the
        trace cannot say how far a write that waits has gone."""
        return sum(self.toward) if self.kind == "socketpair" else self.buffer.high

    @property
    def capacity(self) -> int:
        return self.buffer.capacity

    @property
    def toward(self) -> Tuple[int, int]:
        """A socket pair's bytes that each end has to read."""
        return (self.queues[0].bytes, self.queues[1].bytes)

    @property
    def channel(self) -> bool:
        return self.kind in CHANNELS

    @property
    def name(self) -> str:
        """The name a reader knows it by."""
        if self.kind == "terminal":
            return "terminal"
        if self.kind == "null":
            return "/dev/null"
        if self.kind == "pipe":
            return "pipe " + self.label[5:] if self.label.startswith("pipe:") else "a pipe"
        if self.kind == "socketpair":
            return "socket pair " + "+".join(e[7:] for e in self.ends)
        if self.kind == "pidfd":
            return f"pidfd of {self.target}" if self.target else "a pidfd"
        base = self.path or self.label
        if base:
            return base.rstrip("/").rsplit("/", 1)[-1] or base
        return self.key


@dataclass(frozen=True, eq=False)  # one origin, one object: its words are kept by it
class Origin:
    """How a process came to hold a descriptor, and when."""

    how: str  # "made", "dup", "inherited", "given", "before", "received", "taken", "now"
    event: Optional[Event] = None  # the call (or, for "inherited", the fork)
    source: Optional[int] = None  # the descriptor it was copied from
    parent: Optional[int] = None  # for "inherited": the parent's pid; "taken": the target's


@dataclass(eq=False)
class OpenFile:
    """An open file description."""

    thing: Thing
    mode: str  # "read", "write", "both" or "path" (O_PATH: held, not open)
    number: int  # one more for each open file made, for the reader's eye
    end: int = 0  # which socket of a socket pair
    nonblock: bool = False
    append: bool = False
    direct: bool = False  # O_DIRECT: a pipe's writes through it are packets
    nonblock_from: str = ""  # the call that made it non-blocking ("pipe2", "fcntl")
    position: Optional[int] = 0  # None where not known
    refs: int = 0  # descriptors, in all tables, that lead to it
    flight: int = 0  # copies in messages sent over a socket and not yet received
    waiting: bool = False  # an open that waits for the other side of a FIFO
    counted: bool = False  # in its thing's counts now
    # Where /proc showed it: descriptors by pid (a trace does not need it).
    where: Dict[int, List[int]] = field(default_factory=dict)


@dataclass(eq=False)
class Slot:
    """A descriptor: its open file and its own close-on-exec flag."""

    file: OpenFile
    cloexec: bool
    origin: Origin
    kept: Tuple[Event, ...] = ()  # the execs it was kept across
    used: bool = False  # named in a call since it came, or since the last exec

    @property
    def thing(self) -> Thing:
        return self.file.thing

    @property
    def mode(self) -> str:
        return self.file.mode


@dataclass(eq=False)
class Table:
    """A descriptor table, maybe shared by processes made with CLONE_FILES."""

    slots: Dict[int, Slot]
    users: Set[int] = field(default_factory=set)
    number: int = 0  # one more for each table made, for the reader's eye


@dataclass(eq=False)
class Signals:
    """Dispositions (absent: the default) and the blocked mask."""

    actions: Dict[str, str] = field(default_factory=dict)  # "SIGPIPE" -> "ignore" or "catch"
    mask: Set[str] = field(default_factory=set)

    def copy(self) -> "Signals":
        return Signals(dict(self.actions), set(self.mask))

    def ignores(self, signal: str) -> bool:
        return self.actions.get(signal) == "ignore"


@dataclass(eq=False)
class Process:
    pid: int
    parent: Optional[int]
    table: Table
    names: List[str]  # what it was called, one more for each exec
    signals: Signals = field(default_factory=Signals)
    command: str = ""  # the argument list of its last exec
    alive: bool = True
    execs: int = 0
    threads: Set[int] = field(default_factory=set)
    vfork_parent: Optional[int] = None  # a vfork child before its exec or end
    blocked: Optional[Event] = None  # the call it is in, where that call waits
    lost: bool = False  # strace let go of it
    started: Optional[Event] = None  # its first event
    ended: Optional[Event] = None
    first: bool = False  # started by whoever ran the trace, not by a traced process
    zombie: bool = False  # ended, not yet reaped (as /proc shows it)
    unseen: bool = False  # /proc would not let it be read

    @property
    def name(self) -> str:
        return self.names[-1]

    @property
    def shares_memory(self) -> bool:
        return self.vfork_parent is not None


@dataclass(frozen=True)
class Unused:
    """A pipe's, FIFO's or socket pair's end that a process carried into
    itself (at a fork, or across an exec) and never used: while it held it,
    the other side could not see the end."""

    pid: int
    who: str
    fd: int
    thing: str  # the Thing's key
    name: str
    mode: str
    origin: Origin
    kept: Tuple[Event, ...]  # the execs it was kept across
    until: Optional[Event]  # the process's end, or None: still held as the trace ends


@dataclass(frozen=True)
class Holder:
    """One live descriptor on a thing."""

    who: str
    fd: int
    mode: str
    pid: int
    file: Optional["OpenFile"] = None  # its open file


@dataclass
class Effect:
    """What one step of an event did."""

    thing: Optional[Thing] = None  # the thing the call used, where it names one
    mode: str = ""  # how the call's descriptor held it
    fd: Optional[int] = None  # the descriptor it used
    file: Optional[OpenFile] = None
    before: Tuple[int, int, int] = (0, 0, 0)  # readers, writers, bytes of thing
    after: Tuple[int, int, int] = (0, 0, 0)
    changed: bool = False  # a channel gained or lost a holder, or bytes
    touched: bool = False  # it named or changed a descriptor on a channel
    added: Tuple[Tuple[int, int], ...] = ()  # (pid, descriptor) that came
    removed: Tuple[Tuple[int, int], ...] = ()  # (pid, descriptor) that went
    dropped: Tuple[int, ...] = ()  # descriptors an exec or an end let go
    released: Tuple[Tuple[int, "Slot"], ...] = ()  # (descriptor, its slot) that it let go
    implicit: Tuple[int, ...] = ()  # descriptors a dup2 or dup3 closed as it put another there
    problems: List[str] = field(default_factory=list)
    unknown: List[str] = field(default_factory=list)  # what the model cannot know, in words
    # Each channel whose counts or bytes the step changed: (readers, writers,
    # bytes, waiting readers, waiting writers) before it and after it.
    counts: Dict[str, Tuple[Tuple[int, ...], Tuple[int, ...]]] = field(default_factory=dict)
    keys: Set[str] = field(default_factory=set)  # the channels whose descriptors came or went


@dataclass(frozen=True)
class Waiting:
    """What a blocked call waits on."""

    call: Event
    kind: str  # "open" (of a FIFO), "read", "write", "child", "other"
    fd: Optional[int] = None
    slot: Optional[Slot] = None
    thing: Optional[Thing] = None
    file: Optional[OpenFile] = None  # for "open": the open that waits

    @property
    def words(self) -> str:
        """"read(0)", "wait4()"."""
        return f"{self.call.name}({self.fd})" if self.fd is not None else f"{self.call.name}()"


def counts_of(thing: Thing) -> Tuple[int, ...]:
    """(readers, writers, bytes, waiting readers, waiting writers); for a
    socket pair, the open files of each end, the bytes, then per end."""
    if thing.kind == "socketpair":
        return (thing.held[0], thing.held[1], sum(thing.toward), *thing.toward)
    return (thing.readers, thing.writers, thing.buffered, thing.waiting_readers,
            thing.waiting_writers, thing.most, thing.capacity)
