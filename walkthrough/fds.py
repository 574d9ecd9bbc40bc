"""Each process's descriptor table and each pipe's, FIFO's and socket pair's
state, followed from the calls of a trace that change them.

Three things are kept apart, as the kernel keeps them:
- a descriptor, a process's numbered slot;
- an open file description, what an open, pipe2 or socketpair made; a dup,
  a fork or a shared table (CLONE_FILES) gives it more descriptors;
- the thing it leads to. A pipe's or FIFO's readers and writers are the
  kernel's own counts: open descriptions, not descriptors, counted from the
  start of an open that waits for the other side of a FIFO, and let go when
  the last descriptor of the description closes.

Nothing here knows a program: the tables come from the calls alone, and
every descriptor that a call names with -y is held against them. A
descriptor the trace never showed being made is taken in as one "from
before the trace", and said so: the model never guesses where it came
from.
"""

import os
import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Set, Tuple

from strace_log import Event

FORKS = ("fork", "vfork", "clone", "clone3")
OPENS = ("open", "openat", "openat2", "creat")
EXECS = ("execve", "execveat")
READS = ("read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg", "recv")
WRITES = ("write", "writev", "pwrite64", "pwritev", "pwritev2", "sendto", "sendmsg", "send")
CHANNELS = ("pipe", "fifo", "socketpair")
STANDARD = {0: "standard input", 1: "standard output", 2: "standard error"}
PIPE_CAPACITY = 65536  # bytes, until F_SETPIPE_SZ says otherwise
# Calls that can wait for another process; one that took this long shows
# as a wait.
BLOCKING = {"read", "readv", "write", "writev", "recvfrom", "recvmsg", "sendto", "sendmsg",
            "accept", "accept4", "poll", "ppoll", "select", "pselect6", "epoll_wait",
            "epoll_pwait", "nanosleep", "clock_nanosleep", "pause", "futex", "rt_sigsuspend",
            "rt_sigtimedwait", "splice", "tee", "connect", "flock", "wait4", "waitid"}
WAIT_SECONDS = 0.001
LEARN_WITHIN = 5000  # events, that the first pass looks at for what was given
MODES = ("read", "write", "both", "path")

_TERMINAL = re.compile(r"/dev/(pts/\d+|tty\w*|console)")
_FD = re.compile(r"(?<![\w<])(\d+)<([^<>]*)>")
_QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?')
_PAIR = re.compile(r"\[(\d+)<([^>]*)>, (\d+)<([^>]*)>\]")
_DIRFD = re.compile(r'(AT_FDCWD|\d+)(?:<([^>]*)>)?, "((?:[^"\\]|\\.)*)"')
_OPEN_FLAGS = re.compile(r'"(?:[^"\\]|\\.)*", (?:\{flags=)?([A-Z0-9_|]+)')
_PROC_FD = re.compile(r"/(?:proc/(self|\d+)/fd|dev/fd)/(\d+)$")


def kind_of_label(label: str) -> str:
    """What a descriptor leads to, as far as its -y label tells."""
    if label.startswith("pipe:["):
        return "pipe"
    if label.startswith("socket:["):
        return "socket"
    if _TERMINAL.fullmatch(label) or label.startswith("/dev/pts/"):
        return "terminal"
    if label == "/dev/null":
        return "null"
    if label.startswith("anon_inode:"):
        return "other"
    return "unknown"


def kind_of_mode(st_mode: str) -> str:
    return {"S_IFIFO": "fifo", "S_IFREG": "file", "S_IFDIR": "directory",
            "S_IFCHR": "device", "S_IFBLK": "device", "S_IFSOCK": "socket",
            "S_IFLNK": "link"}.get(st_mode, "unknown")


def _mode_of(flags: str) -> str:
    if "O_PATH" in flags:
        return "path"
    if "O_RDWR" in flags:
        return "both"
    return "write" if "O_WRONLY" in flags else "read"


# --- The model's own objects --------------------------------------------------------

@dataclass(eq=False)
class Thing:
    """What descriptors lead to: a pipe, a FIFO, a socket pair, a file."""

    key: str
    label: str  # what -y shows for it; "" until the trace has shown it
    kind: str  # "pipe", "fifo", "socketpair", "file", "terminal", "null", ... "unknown"
    made: bool  # made or opened in the trace, not handed to it
    buffered: int = 0  # bytes written and not yet read (pipe, FIFO)
    toward: List[int] = field(default_factory=lambda: [0, 0])  # socket pair, per end
    capacity: int = PIPE_CAPACITY
    readers: int = 0  # open descriptions that read it, as the kernel counts
    writers: int = 0
    waiting_readers: int = 0  # of those, opens that still wait for the other side
    waiting_writers: int = 0
    holders: List[int] = field(default_factory=lambda: [0, 0])  # socket pair: descriptions per end
    ends: Tuple[str, ...] = ()  # a socket pair's two sockets
    path: str = ""  # a FIFO's or a file's path
    bytes_known: bool = True  # /proc cannot always tell how many bytes a pipe holds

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
        if self.path:
            return os.path.basename(self.path.rstrip("/")) or self.path
        if self.label:
            return os.path.basename(self.label.rstrip("/")) or self.label
        return self.key


@dataclass(frozen=True)
class Origin:
    """How a process came to hold a descriptor, and when."""

    how: str  # "made", "dup", "inherited", "given", "before", "received"
    event: Optional[Event] = None  # the call (or, for "inherited", the fork)
    source: Optional[int] = None  # the descriptor it was copied from
    parent: Optional[int] = None  # for "inherited": the parent's pid


@dataclass(eq=False)
class Description:
    """An open file: what an open, pipe2 or socketpair made."""

    thing: Thing
    mode: str  # "read", "write", "both" or "path" (O_PATH: held, not open)
    end: int = 0  # which socket of a socket pair
    refs: int = 0  # descriptors, in all tables, that lead to it
    waiting: bool = False  # an open that waits for the other side of a FIFO
    nonblock: bool = False
    counted: bool = False  # in its thing's readers and writers now
    number: int = 0  # one more for each description made, for the reader's eye
    # Where /proc showed it: descriptors by pid (a trace does not need it).
    where: Dict[int, List[int]] = field(default_factory=dict)


@dataclass(eq=False)
class Slot:
    description: Description
    cloexec: bool
    origin: Origin
    kept: Tuple[Event, ...] = ()  # the execs it was kept across
    used: bool = False  # named in a call since it came, or since the last exec

    @property
    def thing(self) -> Thing:
        return self.description.thing

    @property
    def mode(self) -> str:
        return self.description.mode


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


@dataclass(eq=False)
class Table:
    """A descriptor table, maybe shared by processes made with CLONE_FILES."""

    slots: Dict[int, Slot]
    users: Set[int] = field(default_factory=set)


@dataclass(eq=False)
class Process:
    pid: int
    parent: Optional[int]
    table: Table
    names: List[str]  # what it was called, one more for each exec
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

    @property
    def name(self) -> str:
        return self.names[-1]

    @property
    def shares_memory(self) -> bool:
        return self.vfork_parent is not None


# --- What the pictures, the check and the answer look at -------------------------

@dataclass(frozen=True)
class SlotView:
    fd: int
    thing: str  # the Thing's key
    name: str  # what it leads to, as a reader says it
    mode: str
    cloexec: bool
    description: int = 0  # the description's number: equal numbers share one
    origin: str = ""  # how the process came by it, in words


@dataclass(frozen=True)
class TableView:
    pid: int
    who: str
    alive: bool
    slots: Tuple[SlotView, ...]
    shared: Tuple[int, ...] = ()  # other processes that use the same table

    def slot(self, fd: int) -> Optional[SlotView]:
        return next((s for s in self.slots if s.fd == fd), None)


@dataclass(frozen=True)
class ThingView:
    key: str
    name: str
    kind: str
    readers: int  # the kernel's count: open descriptions that read it
    writers: int
    buffered: int
    holders: Tuple[Tuple[str, int, str], ...]  # (who, descriptor, mode), descriptors alive
    waiting_readers: int = 0  # of the readers, opens that still wait
    waiting_writers: int = 0
    made: bool = True  # made in the trace: no one outside it can hold it
    pids: Tuple[int, ...] = ()  # the pid of each holder, as holders
    waiting: Tuple[Tuple[str, str, int], ...] = ()  # (who, mode, pid) of each open that waits

    def descriptors(self, *modes: str) -> int:
        return sum(1 for _, _, mode in self.holders if mode in modes)

    def writing_processes(self) -> Tuple[str, ...]:
        return tuple(sorted({who for who, _, mode in self.holders if mode in ("write", "both")}))


@dataclass(frozen=True)
class Snapshot:
    tables: Tuple[TableView, ...]  # every process the trace has shown, in order of appearance
    things: Tuple[ThingView, ...]  # the pipes, FIFOs and files the tables lead to

    def table(self, who: str) -> Optional[TableView]:
        return next((t for t in self.tables if t.who == who), None)

    def table_of(self, pid: int) -> Optional[TableView]:
        return next((t for t in self.tables if t.pid == pid), None)

    def thing(self, key: str) -> Optional[ThingView]:
        return next((t for t in self.things if t.key == key), None)


@dataclass
class Effect:
    """What one step of an event did to the tables."""

    thing: Optional[Thing] = None  # the thing the call used, where it names one
    mode: str = ""  # how the call's descriptor held it
    fd: Optional[int] = None  # the descriptor it used
    before: Tuple[int, int, int] = (0, 0, 0)  # readers, writers, bytes of thing
    after: Tuple[int, int, int] = (0, 0, 0)
    changed: bool = False  # a channel gained or lost a holder, or bytes
    touched: bool = False  # it named or changed a descriptor on a channel
    added: Tuple[Tuple[int, int], ...] = ()  # (pid, descriptor) that came
    removed: Tuple[Tuple[int, int], ...] = ()  # (pid, descriptor) that went
    dropped: Tuple[int, ...] = ()  # descriptors an exec or an end let go
    released: Tuple[Tuple[int, str], ...] = ()  # (descriptor, what) that it let go
    problems: List[str] = field(default_factory=list)
    unknown: List[str] = field(default_factory=list)  # what the model cannot know, in words
    # Each channel whose counts or bytes the step changed: (readers, writers,
    # bytes, waiting readers, waiting writers) before it and after it.
    counts: Dict[str, Tuple[Tuple[int, ...], Tuple[int, ...]]] = field(default_factory=dict)
    keys: Set[str] = field(default_factory=set)  # the channels whose descriptors came or went


def end_words(mode: str, thing: Thing) -> str:
    """What a descriptor holds, as a reader says it: "the writing end of the
    pipe", "my_pipe, open for reading", "an O_PATH hold on my_pipe"."""
    if mode == "path":
        return f"an O_PATH hold on {thing.name}"
    if thing.kind == "pipe":
        return {"read": "the reading end of the pipe",
                "write": "the writing end of the pipe"}.get(mode, "the pipe")
    if thing.kind == "socketpair":
        return "one end of the socket pair"
    how = {"read": "reading", "write": "writing", "both": "reading and writing"}.get(mode, "")
    return f"{thing.name}, open for {how}" if how and thing.made else thing.name


def counts_words(view: ThingView) -> str:
    """The kernel's counts beside the descriptors: "readers 1 (2 descriptors),
    writers 1 (waiting in its open)"."""
    if view.kind == "socketpair":
        return f"ends held: {view.readers} and {view.writers}"

    def one(word: str, count: int, waiting: int, modes: Tuple[str, ...]) -> str:
        descriptors = view.descriptors(*modes)
        extra = []
        if waiting:
            extra.append(f"{waiting} waiting in its open" if count == 1 else
                         f"{waiting} waiting in open")
        if descriptors != count - waiting:
            extra.append(f"{descriptors} descriptor{'' if descriptors == 1 else 's'}")
        return f"{word} {count}" + (f" ({', '.join(extra)})" if extra else "")

    return one("readers", view.readers, view.waiting_readers, ("read", "both")) + ", " + \
        one("writers", view.writers, view.waiting_writers, ("write", "both"))


def words(view: SlotView, snapshot: Snapshot) -> str:
    """A slot of a table as a reader says it."""
    thing = snapshot.thing(view.thing)
    if thing is None:
        return view.name
    return end_words(view.mode, Thing(thing.key, thing.key, thing.kind, made=thing.made,
                                      path=thing.name))


def kinds(events: Iterable[Event]) -> Dict[str, str]:
    """What each path is, as far as the trace tells: a FIFO that mknodat
    made, what a stat of it showed."""
    found: Dict[str, str] = {}
    for e in events:
        if e.kind != "call" or e.failed or not e.returned:
            continue
        if e.name in ("mknodat", "mknod"):
            match = _DIRFD.match(e.args) if e.name == "mknodat" else None
            path = _resolve(match[2] or "", match[3]) if match else \
                (re.match(r'"((?:[^"\\]|\\.)*)"', e.args) or [None, None])[1]
            kind = re.search(r"(S_IF\w+)", e.args)
            if path and kind:
                found[os.path.normpath(path)] = kind_of_mode(kind[1])
        elif e.name in ("newfstatat", "fstat", "statx", "stat", "lstat", "fstatat64"):
            kind = re.search(r"st(?:x)?_mode=(S_IF\w+)", e.args)
            if not kind:
                continue
            match = re.match(r'(\d+)<([^>]*)>, (?:"", )?\{', e.args)
            if match:
                found[match[2]] = kind_of_mode(kind[1])
                continue
            match = _DIRFD.match(e.args)
            if match and match[3]:
                found[os.path.normpath(_resolve(match[2] or "", match[3]))] = \
                    kind_of_mode(kind[1])
    return found


def _resolve(folder: str, path: str) -> str:
    path = path.encode("latin-1", "backslashreplace").decode("unicode_escape") \
        if "\\" in path else path
    return path if path.startswith("/") or not folder else os.path.join(folder, path)


def forks(events: Iterable[Event]) -> Dict[int, Event]:
    """The fork that made each child, by the child's pid."""
    return {e.value: e for e in events
            if e.kind == "call" and e.name in FORKS and e.value and e.value > 0}


def clone_flags(event: Event) -> str:
    if event.name == "vfork":
        return "CLONE_VM|CLONE_VFORK"
    match = re.search(r"flags=([A-Z0-9_|]+)", event.args)
    return match[1] if match else ""


def learn_given(events: List[Event], given: Optional[Dict[int, Tuple[str, str]]] = None,
                known: Optional[Dict[str, str]] = None) -> Dict[int, Tuple[str, str]]:
    """What the first processes were given, as the calls that name it show,
    maybe late: a first pass over the trace, for every row of the second."""
    model = Model(events, given, known, strict=False)
    # A program names its output within its first calls, or not at all: the
    # first pass looks no further.
    for event in events[:LEARN_WITHIN]:
        if all(label for label, _ in model.given_labels().values()):
            break
        model.apply(event)
    return model.given_labels()


class Model:
    """The tables as they stand, changed one step of an event at a time.

    `given`: what the first process holds when the trace begins, by
    descriptor, as (label, mode); where a label is "", the trace tells it
    when a call first names the descriptor. `kinds`: what paths are, where
    the trace itself does not say (a FIFO made before it began)."""

    def __init__(self, events: List[Event], given: Optional[Dict[int, Tuple[str, str]]] = None,
                 known: Optional[Dict[str, str]] = None, strict: bool = True):
        self.strict = strict  # a descriptor the trace names and the tables lack is a problem
        self.forks = forks(events)
        self.kinds = dict(known or {})
        self.kinds.update(kinds(events))
        self.processes: Dict[int, Process] = {}
        self.owner: Dict[int, int] = {}  # thread id -> its process's pid
        self.things: Dict[str, Thing] = {}
        self.descriptions = 0
        self._waits: Dict[int, Tuple[Description, int]] = {}  # open -> (waiting, pid)
        self.unused: List[Unused] = []  # ends carried in and let go unused, as they went
        self._log: Dict[str, Tuple[Thing, Tuple[int, ...]]] = {}
        # Who holds each thing, kept as slots come and go, so that a row's
        # tables need not be looked for in every process.
        self._held: Dict[str, Dict[Tuple[int, int], Slot]] = {}
        self._tables: Dict[int, Table] = {}
        self._order: Dict[int, int] = {}  # pid -> its place, as processes appear
        given = given if given is not None else {0: ("", "read"), 1: ("", "write"),
                                                 2: ("", "write")}
        # What is given twice, as output and error mostly, is one description.
        self._given: Dict[int, Description] = {}
        seen: Dict[Tuple[str, str], Description] = {}
        for fd, (label, mode) in sorted(given.items()):
            same = (label or ("output" if fd in (1, 2) else f"given {fd}"), mode)
            if same in seen:
                self._given[fd] = seen[same]
                continue
            thing = self._thing_for(label, made=False, key=label or f"given {fd}")
            seen[same] = self._given[fd] = self._description(thing, mode)

    def given_labels(self) -> Dict[int, Tuple[str, str]]:
        """What was given, with each label the trace has shown so far."""
        return {fd: (d.thing.label, d.mode) for fd, d in self._given.items()}

    # --- looking -----------------------------------------------------------

    def process(self, pid: int) -> Optional[Process]:
        return self.processes.get(self.owner.get(pid, pid))

    def counts(self, thing: Optional[Thing]) -> Tuple[int, int, int]:
        if thing is None:
            return (0, 0, 0)
        return (thing.readers, thing.writers, thing.buffered)

    def holders(self, thing: Thing) -> List[Tuple[str, int, str, int]]:
        """(who, descriptor, mode, pid) of every live descriptor on it, in
        the order the processes appeared."""
        found = []
        for (table_id, fd), slot in self._held.get(thing.key, {}).items():
            for pid in self._tables[table_id].users:
                p = self.processes.get(pid)
                if p is not None and p.alive and p.table.slots.get(fd) is slot:
                    found.append((p.name, fd, slot.mode, pid))
        found.sort(key=lambda h: (self._order.get(h[3], 0), h[1]))
        return found

    def snapshot(self, pids: Optional[Iterable[int]] = None,
                 keys: Optional[Iterable[str]] = None) -> Snapshot:
        """The tables of every process (or of these), and the things they lead
        to: the channels always, files while held (or these things alone)."""
        chosen = self.processes.values() if pids is None else \
            [self.processes[p] for p in sorted(set(pids), key=lambda p: self._order.get(p, 0))
             if p in self.processes]
        tables = []
        for p in chosen:
            views = tuple(SlotView(fd, s.thing.key, s.thing.name, s.mode, s.cloexec,
                                   s.description.number, origin_words(s.origin, self))
                          for fd, s in sorted(p.table.slots.items())) if p.alive else ()
            shared = tuple(sorted(u for u in p.table.users if u != p.pid)) if p.alive else ()
            tables.append(TableView(p.pid, p.name, p.alive, views, shared))
        waits: Dict[str, List[Tuple[str, str, int]]] = {}
        for d, pid in self._waits.values():
            if d.waiting and pid in self.processes:
                waits.setdefault(d.thing.key, []).append((self.processes[pid].name, d.mode, pid))
        wanted = self.things.values() if keys is None else \
            [self.things[k] for k in dict.fromkeys(keys) if k in self.things]
        things = []
        seen = set()
        for t in wanted:
            if id(t) in seen:
                continue  # a socket pair's ends are other names of the pair
            seen.add(id(t))
            holders = self.holders(t)
            if not t.channel and not (t.made and holders):
                continue
            if t.channel and not t.made and not holders:
                continue
            things.append(ThingView(t.key, t.name, t.kind, t.readers, t.writers,
                                    t.buffered if t.kind != "socketpair" else sum(t.toward),
                                    tuple((w, fd, m) for w, fd, m, _ in holders),
                                    t.waiting_readers, t.waiting_writers, t.made,
                                    tuple(pid for _, _, _, pid in holders),
                                    tuple(waits.get(t.key, ()))))
        return Snapshot(tuple(tables), tuple(things))

    # --- the pieces --------------------------------------------------------

    def _thing_for(self, label: str, made: bool, key: str = "") -> Thing:
        key = key or label
        if key in self.things:
            return self.things[key]
        kind = kind_of_label(label) if label else "unknown"
        if kind == "unknown" and label:
            kind = self.kinds.get(label, "file" if label.startswith("/") else "unknown")
        thing = Thing(key, label, kind, made=made, path=label if label.startswith("/") else "")
        self.things[key] = thing
        return thing

    def _description(self, thing: Thing, mode: str, end: int = 0, waiting: bool = False,
                     nonblock: bool = False) -> Description:
        self.descriptions += 1
        d = Description(thing, mode, end, waiting=waiting, nonblock=nonblock,
                        number=self.descriptions)
        self._recount(d)
        return d

    def _recount(self, d: Description) -> None:
        """Counts the description in its thing while it is open or waits."""
        live = d.refs > 0 or d.waiting
        if live == d.counted:
            return
        self._note(d.thing)
        d.counted = live
        step = 1 if live else -1
        t = d.thing
        if t.kind == "socketpair":
            t.holders[d.end] += step
            return
        if d.mode in ("read", "both"):
            t.readers += step
            if d.waiting:
                t.waiting_readers += step
        if d.mode in ("write", "both"):
            t.writers += step
            if d.waiting:
                t.waiting_writers += step
        if not live and t.channel and t.readers == 0 and t.writers == 0:
            t.buffered = 0  # a pipe's bytes go with the last open of it
            t.toward = [0, 0]

    def _settle(self, d: Description) -> None:
        """An open that waited has returned: the same description, now held."""
        if d.waiting:
            t = d.thing
            self._note(t)
            if d.counted:
                if d.mode in ("read", "both"):
                    t.waiting_readers -= 1
                if d.mode in ("write", "both"):
                    t.waiting_writers -= 1
            d.waiting = False

    def hold(self, table: Table, fd: int, slot: Slot) -> None:
        """A slot put in a table, as the index of holders has it."""
        table.slots[fd] = slot
        self._held.setdefault(slot.thing.key, {})[(id(table), fd)] = slot
        self._tables[id(table)] = table

    def _put(self, process: Process, fd: int, slot: Slot, effect: Effect) -> None:
        table = process.table
        if fd in table.slots:
            self._drop(process, fd, effect)
        self.hold(table, fd, slot)
        slot.description.refs += 1
        self._recount(slot.description)
        effect.added += ((process.pid, fd),)
        _came_or_went(effect, slot)

    def _drop(self, process: Process, fd: int, effect: Effect) -> Optional[Slot]:
        slot = process.table.slots.pop(fd, None)
        if slot is None:
            return None
        self._held.get(slot.thing.key, {}).pop((id(process.table), fd), None)
        slot.description.refs -= 1
        self._recount(slot.description)
        effect.removed += ((process.pid, fd),)
        _came_or_went(effect, slot)
        effect.released += ((fd, end_words(slot.mode, slot.thing)
                             if slot.thing.made or slot.thing.channel else ""),)
        return slot

    def _new_process(self, pid: int, event: Event) -> Process:
        fork = self.forks.get(pid)
        parent = self.process(fork.pid) if fork else None
        if parent is not None:
            flags = clone_flags(fork)
            if "CLONE_THREAD" in flags:
                self.owner[pid] = parent.pid
                parent.threads.add(pid)
                return parent
            if "CLONE_FILES" in flags:
                table = parent.table
            else:
                table = Table({})
                origin = Origin("inherited", fork, parent=parent.pid)
                for fd, s in parent.table.slots.items():
                    self.hold(table, fd, Slot(s.description, s.cloexec, origin))
                    s.description.refs += 1
                    self._recount(s.description)
            table.users.add(pid)
            process = Process(pid, parent.pid, table, [f"{parent.name}'s child"],
                              command=parent.command, started=event)
            if "CLONE_VFORK" in flags:
                process.vfork_parent = parent.pid
        else:
            table = Table({}, {pid})
            for fd, d in self._given.items():
                self.hold(table, fd, Slot(d, False, Origin("given")))
                d.refs += 1
                self._recount(d)
            process = Process(pid, None, table, [f"process {pid}"], started=event, first=True)
        self.processes[pid] = process
        self._order.setdefault(pid, len(self._order))
        return process

    def _ensure(self, event: Event) -> Process:
        process = self.process(event.pid)
        if process is None:
            process = self._new_process(event.pid, event)
        return process

    @staticmethod
    def carried(process: Process, until: Optional[Event] = None) -> List[Unused]:
        """The ends the process holds that it got at a fork or kept across
        an exec, above 2, and never used since."""
        found = []
        for fd, slot in sorted(process.table.slots.items()):
            if fd <= 2 or not slot.thing.channel or slot.used or slot.mode == "path":
                continue
            if slot.origin.how != "inherited" and not slot.kept:
                continue
            found.append(Unused(process.pid, process.name, fd, slot.thing.key, slot.thing.name,
                                slot.mode, slot.origin, slot.kept, until))
        return found

    def would_wait(self, event: Event) -> bool:
        """As the call begins: it must wait for another process, or the
        trace shows it did. A read of a pipe that holds bytes, an open of a
        FIFO whose other side waits already, a wait for a child that has
        ended: none of these waits, whatever else strace showed between."""
        if event.kind != "call":
            return False
        if event.pending:
            return True
        name = event.name
        if name in FORKS:
            return "CLONE_VFORK" in clone_flags(event)
        if name in ("exit", "exit_group") or name in EXECS:
            return False
        process = self.process(event.pid)
        fd = _first_fd(event)
        slot = process.table.slots.get(fd) if process is not None and fd is not None else None
        if name in READS and slot is not None and slot.thing.channel:
            thing = slot.thing
            if thing.kind == "socketpair":
                return thing.toward[slot.description.end] == 0 and event.split
            return thing.buffered == 0 and thing.writers > 0 and not slot.description.nonblock
        if name in OPENS and process is not None:
            flags = _open_flags(event)
            mode = _mode_of(flags)
            if mode in ("path", "both") or "O_NONBLOCK" in flags:
                return False
            thing = self._open_target(process, event)
            if thing is not None and thing.kind == "fifo":
                return (thing.writers if mode == "read" else thing.readers) == 0
            return event.split and event.duration >= WAIT_SECONDS
        if name in ("wait4", "waitid"):
            return event.split
        return event.duration >= WAIT_SECONDS and (event.split or name in BLOCKING)

    # --- changing ----------------------------------------------------------

    def begin(self, event: Event) -> Effect:
        """What happens as a call begins: a fork's child exists from here, a
        close lets go, a write's bytes go in, and an open of a FIFO is a
        reader or writer already while it waits."""
        effect = self._start()
        self._begin(effect, event)
        return self._finish(effect)

    def end(self, event: Event) -> Effect:
        """What happens as a call returns, a signal comes, a process ends."""
        effect = self._start()
        self._end(effect, event, alone=True)
        return self._finish(effect)

    def apply(self, event: Event) -> Effect:
        """Both steps of an event at once, as one row shows them."""
        effect = self._start()
        self._begin(effect, event)
        self._end(effect, event, alone=False)
        return self._finish(effect)

    def _begin(self, effect: Effect, event: Event) -> None:
        process = self._ensure(event)
        if event.kind != "call":
            return
        process.blocked = event if event.pending else None
        self._agrees(process, event, effect)
        effect.before = self.counts(effect.thing)
        name = event.name
        if name in FORKS and event.value and event.value > 0 and not event.failed:
            if self.process(event.value) is None:
                child = self._new_process(event.value, event)
                if child is not process:
                    effect.added += tuple((child.pid, fd) for fd in child.table.slots)
                    effect.touched = effect.touched or any(
                        s.thing.channel for s in child.table.slots.values())
        elif name == "close":
            # Linux lets go of the descriptor even where close reports EINTR or EIO.
            if effect.fd is not None and event.errno != "EBADF":
                slot = self._drop(process, effect.fd, effect)
                if slot is None:
                    self._unknown(effect, process, f"closes {effect.fd}, which it was never "
                                  "seen to get")
        elif name == "close_range" and not event.failed:
            self._close_range(process, event, effect)
        elif name in WRITES and effect.thing is not None and effect.thing.channel:
            self._write(process, event, effect)
        elif name in OPENS and (not event.failed or event.pending or event.interrupted):
            self._open_begins(process, event, effect)

    def _end(self, effect: Effect, event: Event, alone: bool) -> None:
        process = self._ensure(event)
        if event.kind == "call":
            fd = _first_fd(event)
            slot = process.table.slots.get(fd) if fd is not None else None
            if slot is not None and (alone or effect.thing is None):
                effect.thing, effect.mode, effect.fd = slot.thing, slot.mode, fd
                effect.touched = effect.touched or slot.thing.channel
                effect.before = self.counts(effect.thing)
            elif alone:
                effect.before = self.counts(effect.thing)
            if not event.pending:
                self._returns(process, event, effect)
            process.blocked = event if event.pending else None
        elif event.kind in ("exited", "killed"):
            self._ends(process, event, effect)
        elif event.kind == "detached":
            process.lost = True
            process.blocked = None
        # A thread that was not the leader made the exec ("superseded"): the
        # process goes on under the leader's pid.

    def _start(self) -> Effect:
        self._log = {}
        return Effect()

    def _finish(self, effect: Effect) -> Effect:
        for key, (thing, before) in self._log.items():
            after = self._count(thing)
            if after != before:
                effect.counts[key] = (before, after)
                effect.changed = effect.changed or thing.made
        if effect.thing is not None:
            effect.after = self.counts(effect.thing)
        return effect

    @staticmethod
    def _count(thing: Thing) -> Tuple[int, ...]:
        """(readers, writers, bytes, waiting readers, waiting writers); for a
        socket pair, the descriptions of each end and the bytes toward each."""
        if thing.kind == "socketpair":
            return (thing.holders[0], thing.holders[1], sum(thing.toward), *thing.toward)
        return (thing.readers, thing.writers, thing.buffered, thing.waiting_readers,
                thing.waiting_writers)

    def _note(self, thing: Thing) -> None:
        """Before a channel's counts or bytes change: what they were."""
        if thing.channel and thing.key not in self._log:
            self._log[thing.key] = (thing, self._count(thing))


    # --- begins ------------------------------------------------------------

    def _agrees(self, process: Process, event: Event, effect: Effect) -> None:
        """Holds each descriptor the call names against the table; takes in
        what was given or from before the trace, as it shows itself; and
        marks each as used."""
        if event.name in ("pipe", "pipe2", "socketpair"):
            return
        slots = process.table.slots
        if "<" not in event.args:
            fd = _first_fd(event)
            slot = slots.get(fd) if fd is not None else None
            if slot is not None:
                effect.thing, effect.mode, effect.fd = slot.thing, slot.mode, fd
                slot.used = True
                effect.touched = effect.touched or slot.thing.channel
            return
        args = _QUOTED.sub('""', event.args) if '"' in event.args else event.args
        first = True
        for number, label in _FD.findall(args):
            fd = int(number)
            slot = slots.get(fd)
            if slot is None:
                if label.startswith("/proc/") and event.name in OPENS:
                    continue  # the folder of an open through /proc
                if self.strict:
                    effect.problems.append(
                        f"{process.name}'s {fd} is {label} in the trace, closed in the tables "
                        f"(line {event.line})")
                slot = Slot(self._description(self._thing_for(label, made=False), "both"),
                            False, Origin("before", event))
                self._unknown(effect, process, f"{fd} ({label}) came from before the trace")
                self._put(process, fd, slot, effect)
            thing = slot.thing
            if not thing.label:
                self._learn(thing, label)
            elif thing.label != label and not (thing.kind == "socketpair" and label in thing.ends):
                effect.problems.append(
                    f"{process.name}'s {fd} is {label} in the trace, {thing.label} in the tables "
                    f"(line {event.line})")
            slot.used = True
            if thing.channel:
                effect.touched = True
            if first:
                effect.thing, effect.mode, effect.fd = thing, slot.mode, fd
                first = False

    def _learn(self, thing: Thing, label: str) -> None:
        """What was given shows itself where a call first names it."""
        thing.label = label
        thing.kind = kind_of_label(label)
        if thing.kind == "unknown":
            thing.kind = self.kinds.get(label, "file" if label.startswith("/") else "unknown")
        if label.startswith("/"):
            thing.path = label

    def _unknown(self, effect: Effect, process: Process, text: str) -> None:
        effect.unknown.append(f"{process.name}: {text}")

    def _close_range(self, process: Process, event: Event, effect: Effect) -> None:
        match = re.match(r"(\d+), (\d+|~0U?|0x[0-9a-f]+), ([A-Z_|0]+)", event.args)
        if not match:
            return
        low = int(match[1])
        high = (1 << 32) - 1 if match[2].startswith("~") else int(match[2], 0)
        flags = match[3]
        if "CLOSE_RANGE_UNSHARE" in flags:
            self._unshare(process)
        for fd in sorted(fd for fd in process.table.slots if low <= fd <= high):
            slot = process.table.slots[fd]
            slot.used = True
            effect.touched = effect.touched or slot.thing.channel
            if "CLOSE_RANGE_CLOEXEC" in flags:
                effect.changed = effect.changed or (slot.thing.channel and not slot.cloexec)
                slot.cloexec = True
            else:
                self._drop(process, fd, effect)

    def _write(self, process: Process, event: Event, effect: Effect) -> None:
        thing, slot = effect.thing, process.table.slots.get(effect.fd)
        effect.before = self.counts(thing)
        self._note(thing)
        if event.pending:
            # A write that never returned is one the pipe has no room for.
            if thing.kind == "socketpair":
                pass
            elif not event.failed:
                thing.buffered = max(thing.buffered, thing.capacity)
            return
        written = max(0, event.value or 0) if not event.failed else 0
        if thing.kind == "socketpair" and slot is not None:
            thing.toward[1 - slot.description.end] += written
        else:
            thing.buffered += written

    def _open_target(self, process: Process, event: Event) -> Optional[Thing]:
        """What an open will reach, from its arguments alone, as it begins."""
        match = _DIRFD.match(event.args) if event.name in ("openat", "openat2") else \
            re.match(r'"((?:[^"\\]|\\.)*)"', event.args)
        if not match:
            return None
        if event.name in ("openat", "openat2"):
            folder, path = match[2] or "", match[3]
            if match[1] != "AT_FDCWD":
                slot = process.table.slots.get(int(match[1]))
                folder = slot.thing.label if slot is not None else folder
        else:
            folder, path = "", match[1]
        through = _PROC_FD.search(path) if path.startswith(("/proc/", "/dev/fd/")) else None
        if through:
            who = process if through[1] in (None, "self") else self.process(int(through[1]))
            slot = who.table.slots.get(int(through[2])) if who is not None else None
            if slot is not None:
                slot.used = True  # a program given /dev/fd/63 uses it by opening it
            return slot.thing if slot is not None else None
        if path in ("/dev/stdin", "/dev/stdout", "/dev/stderr"):
            slot = process.table.slots.get(("/dev/stdin", "/dev/stdout", "/dev/stderr")
                                           .index(path))
            return slot.thing if slot is not None else None
        full = os.path.normpath(_resolve(folder, path))
        if event.label:
            full = event.label
        thing = self.things.get(full)
        if thing is None and self.kinds.get(full) == "fifo":
            thing = self._thing_for(full, made=True)
        return thing

    def _open_begins(self, process: Process, event: Event, effect: Effect) -> None:
        """An open of a FIFO that can wait counts as soon as it begins."""
        flags = _open_flags(event)
        mode = _mode_of(flags)
        if mode == "path" or mode == "both" or "O_NONBLOCK" in flags:
            return
        thing = self._open_target(process, event)
        if thing is None or thing.kind != "fifo":
            return
        effect.thing, effect.mode = thing, mode
        effect.before = self.counts(thing)
        d = self._description(thing, mode, waiting=True)
        process.blocked = event
        self._waits[id(event)] = (d, process.pid)
        effect.touched = True

    # --- returns -----------------------------------------------------------

    def _returns(self, process: Process, e: Event, effect: Effect) -> None:
        name = e.name
        waiting, _ = self._waits.pop(id(e), (None, 0))
        if waiting is not None and (e.failed or e.value is None or e.value < 0):
            # A failed or interrupted open is no reader or writer any more.
            self._settle(waiting)
            self._recount(waiting)
            return
        if e.failed:
            if name in WRITES and e.errno == "EPIPE":
                effect.touched = True
            return
        if name in ("pipe", "pipe2"):
            match = _PAIR.search(e.args)
            if match:
                pipe = self._thing_for(match[2], made=True)
                pipe.kind = "pipe"
                cloexec = "O_CLOEXEC" in e.args.split("]", 1)[-1]
                nonblock = "O_NONBLOCK" in e.args.split("]", 1)[-1]
                origin = Origin("made", e)
                self._put(process, int(match[1]), Slot(self._description(
                    pipe, "read", nonblock=nonblock), cloexec, origin, used=True), effect)
                self._put(process, int(match[3]), Slot(self._description(
                    pipe, "write", nonblock=nonblock), cloexec, origin, used=True), effect)
                effect.thing, effect.mode, effect.fd = pipe, "", None
                effect.before, effect.touched = (0, 0, 0), True
        elif name == "socketpair":
            match = _PAIR.search(e.args)
            if match:
                key = f"{match[2]}+{match[4]}"
                pair = self._thing_for(key, made=True, key=key)
                pair.kind, pair.ends = "socketpair", (match[2], match[4])
                self.things.setdefault(match[2], pair)
                self.things.setdefault(match[4], pair)
                cloexec = "SOCK_CLOEXEC" in e.args
                origin = Origin("made", e)
                for end, fd in enumerate((int(match[1]), int(match[3]))):
                    self._put(process, fd, Slot(self._description(pair, "both", end=end),
                                                cloexec, origin, used=True), effect)
                effect.thing, effect.touched = pair, True
        elif name in ("dup", "dup2", "dup3"):
            old = process.table.slots.get(effect.fd) if effect.fd is not None else None
            if old is not None and e.value is not None and e.value != effect.fd:
                self._put(process, e.value, Slot(old.description, name == "dup3" and
                                                 "O_CLOEXEC" in e.args,
                                                 Origin("dup", e, source=effect.fd), used=True),
                          effect)
        elif name == "fcntl" and effect.fd is not None and effect.fd in process.table.slots:
            slot = process.table.slots[effect.fd]
            if "F_DUPFD" in e.args and e.value is not None:
                self._put(process, e.value, Slot(slot.description, "F_DUPFD_CLOEXEC" in e.args,
                                                 Origin("dup", e, source=effect.fd), used=True),
                          effect)
            elif "F_SETFD" in e.args:
                cloexec = "FD_CLOEXEC" in e.args or re.search(r"F_SETFD, 1\b", e.args) \
                    is not None
                effect.changed = slot.thing.channel and cloexec != slot.cloexec
                slot.cloexec = cloexec
            elif "F_SETPIPE_SZ" in e.args and e.value:
                slot.thing.capacity = e.value
            elif "F_SETFL" in e.args:
                slot.description.nonblock = "O_NONBLOCK" in e.args
        elif name in OPENS:
            self._opened(process, e, effect, waiting)
        elif name in EXECS:
            self._exec(process, e, effect)
        elif name == "unshare" and "CLONE_FILES" in e.args:
            self._unshare(process)
        elif name in READS and effect.thing is not None and effect.thing.channel:
            thing, slot = effect.thing, process.table.slots.get(effect.fd)
            self._note(thing)
            got = max(0, e.value or 0)
            if thing.kind == "socketpair" and slot is not None:
                end = slot.description.end
                thing.toward[end] = max(0, thing.toward[end] - got)
            else:
                thing.buffered = max(0, thing.buffered - got)
            effect.touched = True
        elif name in ("exit", "exit_group"):
            pass
        elif e.value is not None and e.value >= 0 and e.label and name not in FORKS and \
                name not in ("close", "close_range", "read", "write"):
            # Any other call that gives a descriptor: socket, accept, eventfd...
            flags = e.args
            self._put(process, e.value, Slot(self._description(
                self._thing_for(e.label, made=True), "both"), "CLOEXEC" in flags,
                Origin("made", e), used=True), effect)

    def _opened(self, process: Process, e: Event, effect: Effect,
                waiting: Optional[Description]) -> None:
        if e.value is None or e.value < 0:
            return
        flags = _open_flags(e)
        mode = _mode_of(flags)
        if waiting is not None:
            self._settle(waiting)
            d = waiting
            if not d.thing.label and e.label:
                self._learn(d.thing, e.label)
        else:
            target = self._open_target(process, e) if "/proc/" in e.args or \
                "/dev/" in e.args else None
            thing = target if target is not None and (not e.label or target.label == e.label
                                                      or target.kind in CHANNELS) \
                else self._thing_for(e.label or f"opened {e.line}", made=True)
            if not thing.made and thing.kind not in CHANNELS:
                thing = self._thing_for(e.label or f"opened {e.line}", made=True)
            d = self._description(thing, mode, nonblock="O_NONBLOCK" in flags)
            effect.before = self.counts(d.thing)
        if e.value in process.table.slots and self.strict:
            effect.problems.append(f"{process.name} opened {e.value}, which the tables have "
                                   f"open already (line {e.line})")
        self._put(process, e.value, Slot(d, "O_CLOEXEC" in flags, Origin("made", e), used=True),
                  effect)
        effect.thing, effect.mode, effect.fd = d.thing, mode, e.value
        effect.touched = effect.touched or d.thing.channel

    def _exec(self, process: Process, e: Event, effect: Effect) -> None:
        if process.table.users - {process.pid}:
            self._unshare(process)  # an exec leaves a shared table to the others
        effect.dropped = tuple(fd for fd, s in sorted(process.table.slots.items()) if s.cloexec)
        for fd in effect.dropped:
            self._drop(process, fd, effect)
        if not (process.first and process.execs == 0):  # not the start of the first program
            for slot in process.table.slots.values():
                slot.kept += (e,)
                slot.used = False
        process.vfork_parent = None
        process.execs += 1
        program = _program(e)
        if program and process.first and process.execs == 1:
            process.names = [program]  # before it, it was only the tracer's child
        elif program:
            process.names.append(program)
        process.command = _command(e) or process.command
        effect.touched = effect.touched or bool(effect.dropped) or any(
            s.thing.channel for s in process.table.slots.values())

    def _unshare(self, process: Process) -> None:
        old = process.table
        if old.users == {process.pid}:
            return
        old.users.discard(process.pid)
        table = Table({}, {process.pid})
        for fd, s in old.slots.items():
            self.hold(table, fd, Slot(s.description, s.cloexec, s.origin, s.kept, s.used))
            s.description.refs += 1
        process.table = table

    def _ends(self, process: Process, e: Event, effect: Effect) -> None:
        if e.pid != process.pid:  # a thread of it
            process.threads.discard(e.pid)
            return
        table = process.table
        table.users.discard(process.pid)
        self.unused += self.carried(process, e)
        if not table.users:
            # The kernel closes all the process held.
            for fd in sorted(table.slots):
                self._drop(process, fd, effect)
            effect.dropped = tuple(fd for _, fd in effect.removed)
        else:
            # The table lives on in the processes that share it.
            process.table = Table(dict(table.slots), set())
        process.alive = False
        process.blocked = None
        process.ended = e
        process.vfork_parent = None
        # An open of a FIFO it was waiting in is gone with it.
        for key, (d, pid) in list(self._waits.items()):
            if pid == process.pid:
                self._settle(d)
                self._recount(d)
                del self._waits[key]
                effect.touched = True


def _came_or_went(effect: Effect, slot: Slot) -> None:
    """A descriptor on a channel came or went: the row touches it, and
    changes the picture where the channel is one the trace made."""
    if slot.thing.channel:
        effect.touched = True
        effect.changed = effect.changed or slot.thing.made
        effect.keys.add(slot.thing.key)


def origin_words(origin: Origin, model: Optional["Model"] = None) -> str:
    """How a process came by a descriptor, in words, without the time."""
    e = origin.event
    if origin.how == "made" and e is not None:
        return f"from its {e.name}"
    if origin.how == "dup" and e is not None:
        return f"from its {e.name} of {origin.source}"
    if origin.how == "inherited" and e is not None:
        return f"inherited at its {e.name}"
    if origin.how == "given":
        return "given when it started"
    if origin.how == "before":
        return "from before the trace"
    return origin.how


def _program(event: Event) -> str:
    match = re.match(r'"((?:[^"\\]|\\.)*)"', event.args) if event.name == "execve" else \
        re.match(r'[^,]*, "((?:[^"\\]|\\.)*)"', event.args)
    if not match:
        return ""
    argv = re.search(r'\["((?:[^"\\]|\\.)*)"', event.args)
    path = match[1] or (argv[1] if argv else "")
    return path.rsplit("/", 1)[-1]


def _command(event: Event) -> str:
    match = re.search(r"\[((?:\"(?:[^\"\\]|\\.)*\"(?:\.\.\.)?(?:, )?)*)\]", event.args)
    if not match:
        return ""
    return " ".join(re.findall(r'"((?:[^"\\]|\\.)*)"', match[1]))


def _open_flags(event: Event) -> str:
    if event.name == "creat":
        return "O_WRONLY|O_CREAT|O_TRUNC"
    match = _OPEN_FLAGS.search(event.args)
    return match[1] if match else ""


# Calls whose first argument is a descriptor even where -y shows no label:
# one that was never open (EBADF).
_FD_FIRST = {"close", "dup", "dup2", "dup3", "fcntl", "read", "write", "readv", "writev",
             "pread64", "pwrite64", "fstat", "ioctl", "lseek", "fsync", "fdatasync",
             "ftruncate", "fchmod", "fchown", "fchdir", "getdents64", "sendfile", "recvfrom",
             "recvmsg", "sendto", "sendmsg", "shutdown", "flock", "fadvise64"}


_FIRST = re.compile(r"(\d+)(<|,|\)|$)")


def _first_fd(event: Event) -> Optional[int]:
    """The descriptor a call works on: its first argument, where that is one
    (-y labels every open descriptor)."""
    if event.first_fd != ():
        return event.first_fd
    match = _FIRST.match(event.args)
    found = None
    if match and (match[2] == "<" and event.name not in FORKS or event.name in _FD_FIRST):
        found = int(match[1])
    event.first_fd = found
    return found
