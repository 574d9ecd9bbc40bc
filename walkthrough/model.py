"""The one owner of the state: what the kernel keeps that these questions
need, changed only through the methods below, by whichever source feeds it
(a trace, /proc), and read through the same public face by everything else.

Three things are kept apart, as the kernel keeps them:
- a descriptor, a numbered slot in a table, with its close-on-exec flag;
  a table may be shared by processes made with CLONE_FILES;
- an open file (an open file description): what an open, pipe2 or
  socketpair made, with its access mode and status flags (O_NONBLOCK,
  O_APPEND) and position; a dup, a fork, pidfd_getfd or a descriptor
  passed over a socket gives it more descriptors, never a new open file;
- the thing it leads to: a pipe, FIFO or socket pair with its readers and
  writers (the kernel's counts: open files, not descriptors, counted from
  the start of an open that waits for the other side of a FIFO, let go
  when the last reference goes, in a table or in flight in a message),
  the bytes in it and its capacity; or a file, a terminal, a pidfd.

Processes are thread groups: a thread's id leads to its process, an exec
by any thread is the process's, and a pid used again is a new process.
Each keeps its signal dispositions and mask, inherited at a fork and reset
at an exec as the kernel does.

The model never knows a program or a scenario: it is told what happened.
A change is recorded as one Effect from begin() to finish(), for the rows.
"""

from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Set, Tuple

import calls
from calls import Event, OPENS, READS, WRITES

CHANNELS = ("pipe", "fifo", "socketpair")
MODES = ("read", "write", "both", "path")
PIPE_CAPACITY = 65536  # bytes, until F_SETPIPE_SZ says otherwise
STANDARD = {0: "standard input", 1: "standard output", 2: "standard error"}


@dataclass(eq=False)
class Thing:
    """What descriptors lead to."""

    key: str
    label: str  # what -y shows for it; "" until the trace has shown it
    kind: str  # "pipe", "fifo", "socketpair", "file", "terminal", "null", "pidfd", ...
    made: bool  # made or opened in the trace, not handed to it
    buffered: int = 0  # bytes written and not yet read (pipe, FIFO)
    toward: List[int] = field(default_factory=lambda: [0, 0])  # socket pair: bytes per end
    capacity: int = PIPE_CAPACITY
    readers: int = 0  # open files that read it, as the kernel counts
    writers: int = 0
    waiting_readers: int = 0  # of those, opens that still wait for the other side
    waiting_writers: int = 0
    held: List[int] = field(default_factory=lambda: [0, 0])  # socket pair: open files per end
    ends: Tuple[str, ...] = ()  # a socket pair's two sockets
    path: str = ""  # a FIFO's or a file's path
    bytes_known: bool = True  # /proc cannot always tell how many bytes a pipe holds
    target: int = 0  # a pidfd's process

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


@dataclass(frozen=True)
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
            thing.waiting_writers)


class Model:
    """The state, changed one step at a time (see the module's words)."""

    def __init__(self, strict: bool = False):
        self.strict = strict  # a descriptor a source names and the tables lack is a problem
        self.processes: Dict[int, Process] = {}  # the latest process of each pid
        self.things: Dict[str, Thing] = {}  # by key; a socket pair under its ends' labels too
        self.unused: List[Unused] = []  # ends carried in and let go unused, as they went
        self.change = Effect()  # what the step under way has done
        self._owner: Dict[int, int] = {}  # thread id -> its process's pid
        self._order: Dict[int, int] = {}  # pid -> its place, as processes appear
        self._files = 0
        self._next = 0  # the place of the next process to come
        self._made_tables = 0
        self._waits: Dict[int, Tuple[OpenFile, int]] = {}  # open -> (waiting, pid)
        self._log: Dict[str, Tuple[Thing, Tuple[int, ...]]] = {}
        # Who holds each thing, kept as slots come and go, so that a row's
        # tables need not be looked for in every process.
        self._held: Dict[str, Dict[Tuple[int, int], Slot]] = {}
        self._tables: Dict[int, Table] = {}
        # Open files in messages on each side of a socket pair, in order.
        self._flight: Dict[Tuple[str, int], List[OpenFile]] = {}

    # --- looking -----------------------------------------------------------

    def process(self, pid: int) -> Optional[Process]:
        """The process a pid or a thread id names now."""
        return self.processes.get(self._owner.get(pid, pid))

    def order(self, pid: int) -> int:
        return self._order.get(pid, 0)

    def ordered(self) -> List[Process]:
        return sorted(self.processes.values(), key=lambda p: self._order.get(p.pid, 0))

    def holders(self, thing: Thing) -> List[Holder]:
        """Every live descriptor on it, in the order the processes appeared."""
        found = []
        for (table_id, fd), slot in self._held.get(thing.key, {}).items():
            for pid in self._tables[table_id].users:
                p = self.processes.get(pid)
                if p is not None and p.alive and p.table.slots.get(fd) is slot:
                    found.append(Holder(p.name, fd, slot.mode, pid))
        found.sort(key=lambda h: (self._order.get(h.pid, 0), h.fd))
        return found

    def waiting_opens(self, thing: Optional[Thing] = None) -> List[Tuple[OpenFile, int]]:
        """(open file, pid) of each open of a FIFO that still waits."""
        return [(f, pid) for f, pid in self._waits.values()
                if f.waiting and (thing is None or f.thing is thing) and pid in self.processes]

    def pending_open(self, pid: int) -> Optional[OpenFile]:
        return next((f for f, owner in self._waits.values() if owner == pid), None)

    def unique_things(self) -> List[Thing]:
        """Each thing once: a socket pair is known by three keys."""
        seen, out = set(), []
        for t in self.things.values():
            if id(t) not in seen:
                seen.add(id(t))
                out.append(t)
        return out

    def in_flight(self, thing: Optional[Thing] = None) -> List[OpenFile]:
        """The open files in messages on a socket pair, not yet received."""
        return [f for (key, _), queue in self._flight.items() for f in queue
                if thing is None or self.things.get(key) is thing]

    def waits_on(self, pid: int) -> Optional[Waiting]:
        """What the process's blocked call waits on: the one answer to it."""
        process = self.process(pid)
        if process is None or not process.alive or process.blocked is None:
            return None
        call = process.blocked
        if call.name in OPENS:
            pending = self.pending_open(process.pid)
            return Waiting(call, "open", None, None, pending.thing if pending else None,
                           pending)
        if call.name in ("wait4", "waitid"):
            return Waiting(call, "child")
        fd = calls.first_fd(call)
        slot = process.table.slots.get(fd) if fd is not None else None
        kind = "read" if call.name in READS else "write" if call.name in WRITES else "other"
        return Waiting(call, kind, fd, slot, slot.thing if slot else None,
                       slot.file if slot else None)

    def children(self, pid: int) -> List[Process]:
        return [p for p in self.ordered() if p.parent == pid and p.alive]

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

    # --- a step ------------------------------------------------------------

    def begin(self) -> Effect:
        """A new step: what follows is recorded in its Effect."""
        self._log = {}
        self.change = Effect()
        return self.change

    def finish(self) -> Effect:
        """The step's Effect, with the counts before and after it."""
        effect = self.change
        for key, (thing, before) in self._log.items():
            after = counts_of(thing)
            if after != before:
                effect.counts[key] = (before, after)
                effect.changed = effect.changed or thing.made
        if effect.thing is not None:
            effect.after = self.counts(effect.thing)
        return effect

    @staticmethod
    def counts(thing: Optional[Thing]) -> Tuple[int, int, int]:
        if thing is None:
            return (0, 0, 0)
        if thing.kind == "socketpair":
            return (thing.held[0], thing.held[1], sum(thing.toward))
        return (thing.readers, thing.writers, thing.buffered)

    def note(self, thing: Thing) -> None:
        """Before a channel's counts or bytes change: what they were."""
        if thing.channel and thing.key not in self._log:
            self._log[thing.key] = (thing, counts_of(thing))

    def unknown(self, process: Process, text: str) -> None:
        self.change.unknown.append(f"{process.name}: {text}")

    def problem(self, text: str) -> None:
        self.change.problems.append(text)

    # --- things and open files ------------------------------------------------

    def thing(self, label: str, kind: str, made: bool = True, key: str = "",
              path: str = "") -> Thing:
        """The thing a label names, made where it is new."""
        key = key or label
        found = self.things.get(key)
        if found is not None:
            return found
        found = Thing(key, label, kind, made=made,
                      path=path or (label if label.startswith("/") else ""))
        self.things[key] = found
        return found

    def socket_pair(self, first: str, second: str) -> Thing:
        key = f"{first}+{second}"
        pair = self.thing(key, "socketpair", key=key)
        pair.ends = (first, second)
        self.things[first] = self.things[second] = pair
        return pair

    def learn(self, thing: Thing, label: str, kind: str) -> None:
        """What was given shows itself where a call first names it."""
        thing.label, thing.kind = label, kind
        if label.startswith("/"):
            thing.path = label

    def open(self, thing: Thing, mode: str, *, end: int = 0, nonblock: bool = False,
             append: bool = False, waiting: bool = False) -> OpenFile:
        """A new open file on the thing; an open that waits counts already."""
        self._files += 1
        made = OpenFile(thing, mode, self._files, end=end, nonblock=nonblock, append=append,
                        waiting=waiting)
        self._recount(made)
        return made

    def wait_open(self, pid: int, key: int, made: OpenFile) -> None:
        """The process waits in an open of a FIFO (made with waiting=True)."""
        self._waits[key] = (made, pid)

    def waited(self, key: int) -> Optional[OpenFile]:
        """The open that waited under `key`, taken out of the waits."""
        found = self._waits.pop(key, None)
        return found[0] if found is not None else None

    def settle(self, made: OpenFile) -> None:
        """An open that waited has returned: the same open file, now held."""
        if made.waiting:
            self.note(made.thing)
            if made.counted:
                if made.mode in ("read", "both"):
                    made.thing.waiting_readers -= 1
                if made.mode in ("write", "both"):
                    made.thing.waiting_writers -= 1
            made.waiting = False

    def cancel(self, made: OpenFile) -> None:
        """An open that waited failed, or its process ended: no reader or
        writer any more."""
        self.settle(made)
        self._recount(made)

    def status(self, made: OpenFile, nonblock: bool, append: bool) -> None:
        made.nonblock, made.append = nonblock, append

    def moved(self, thing: Thing, count: int, end: Optional[int] = None) -> None:
        """Bytes went into (count > 0) or out of (count < 0) a pipe, FIFO,
        or the side of a socket pair toward `end`."""
        if not thing.channel or not count:
            return
        self.note(thing)
        if thing.kind == "socketpair":
            if end is not None:
                thing.toward[end] = max(0, thing.toward[end] + count)
        else:
            thing.buffered = max(0, thing.buffered + count)

    def full(self, thing: Thing) -> None:
        """A write waits: the pipe has no room, so it holds all it can."""
        self.note(thing)
        thing.buffered = max(thing.buffered, thing.capacity)

    def send(self, pair: Thing, toward: int, files: List[OpenFile]) -> None:
        """Copies of open files go into a message toward one end of a socket pair."""
        self._flight.setdefault((pair.key, toward), []).extend(files)
        for made in files:
            made.flight += 1
            self._recount(made)

    def receive(self, pair: Thing, end: int, count: int) -> List[OpenFile]:
        """The open files of the messages that end reads, oldest first."""
        queue = self._flight.get((pair.key, end), [])
        taken, queue[:] = queue[:count], queue[count:]
        for made in taken:
            made.flight -= 1
            self._recount(made)
        return taken

    def _recount(self, made: OpenFile) -> None:
        """Counts the open file in its thing while anything refers to it."""
        live = made.refs > 0 or made.flight > 0 or made.waiting
        if live == made.counted:
            return
        self.note(made.thing)
        made.counted = live
        step = 1 if live else -1
        t = made.thing
        if t.kind == "socketpair":
            t.held[made.end] += step
            if not live and t.held[made.end] == 0:
                # Its last open file gone, the socket is freed with what
                # was sent to it, descriptors in flight too.
                t.toward[made.end] = 0
                for lost in self._flight.pop((t.key, made.end), []):
                    lost.flight -= 1
                    self._recount(lost)
            return
        if made.mode in ("read", "both"):
            t.readers += step
            if made.waiting:
                t.waiting_readers += step
        if made.mode in ("write", "both"):
            t.writers += step
            if made.waiting:
                t.waiting_writers += step
        if not live and t.channel and t.readers == 0 and t.writers == 0:
            t.buffered = 0  # a pipe's bytes go with the last open of it

    # --- tables ----------------------------------------------------------------

    def install(self, process: Process, fd: int, made: OpenFile, cloexec: bool,
                origin: Origin, used: bool = True) -> None:
        """A descriptor put in the process's table; whatever was there is closed."""
        table = process.table
        if fd in table.slots:
            self.close(process, fd)
        self._hold(table, fd, Slot(made, cloexec, origin, used=used))
        made.refs += 1
        self._recount(made)
        self.change.added += ((process.pid, fd),)
        self._came_or_went(made.thing)

    def close(self, process: Process, fd: int) -> Optional[Slot]:
        slot = process.table.slots.pop(fd, None)
        if slot is None:
            return None
        self._held.get(slot.thing.key, {}).pop((id(process.table), fd), None)
        slot.file.refs -= 1
        self._recount(slot.file)
        self.change.removed += ((process.pid, fd),)
        self.change.released += ((fd, slot),)
        self._came_or_went(slot.thing)
        return slot

    def _came_or_went(self, thing: Thing) -> None:
        """A descriptor on a channel came or went: the step touches it, and
        changes the picture where the channel is one the trace made."""
        if thing.channel:
            self.change.touched = True
            self.change.changed = self.change.changed or thing.made
            self.change.keys.add(thing.key)

    def _table(self, users: Set[int]) -> Table:
        self._made_tables += 1
        return Table({}, users, self._made_tables)

    def _hold(self, table: Table, fd: int, slot: Slot) -> None:
        table.slots[fd] = slot
        self._held.setdefault(slot.thing.key, {})[(id(table), fd)] = slot
        self._tables[id(table)] = table

    def set_cloexec(self, process: Process, fd: int, on: bool) -> None:
        slot = process.table.slots.get(fd)
        if slot is not None:
            self.change.changed = self.change.changed or (slot.thing.channel and
                                                          slot.cloexec != on)
            slot.cloexec = on

    def unshare(self, process: Process) -> None:
        """The process takes a copy of a shared table for itself alone."""
        old = process.table
        if old.users == {process.pid}:
            return
        old.users.discard(process.pid)
        table = self._table({process.pid})
        for fd, s in old.slots.items():
            self._hold(table, fd, Slot(s.file, s.cloexec, s.origin, s.kept, s.used))
            s.file.refs += 1
        process.table = table

    # --- processes ---------------------------------------------------------------

    def start(self, pid: int, given: Iterable[Tuple[int, OpenFile, bool]], event=None,
              name: str = "", first: bool = True, parent: Optional[int] = None) -> Process:
        """A process whose start is not in view, holding what it was given:
        (descriptor, open file, close-on-exec)."""
        table = self._table({pid})
        process = Process(pid, parent, table, [name or f"process {pid}"], started=event,
                          first=first)
        for fd, made, cloexec in given:
            self._hold(table, fd, Slot(made, cloexec, Origin("given")))
            made.refs += 1
            self._recount(made)
        self._enter(process)
        return process

    def _enter(self, process: Process) -> None:
        """A process comes; one that had its pid before has ended, and is
        none of its past."""
        old = self.processes.get(process.pid)
        if old is not None:
            old.alive = False
        self.processes[process.pid] = process
        self._owner.pop(process.pid, None)
        self._order[process.pid] = self._next
        self._next += 1

    def fork(self, parent: Process, child: int, flags: str, event: Event) -> Process:
        """The child of a fork, vfork or clone: a thread of the parent
        (CLONE_THREAD), a process sharing its table (CLONE_FILES), or one
        with a copy of every descriptor and of the signal dispositions."""
        if "CLONE_THREAD" in flags:
            self._owner[child] = parent.pid
            parent.threads.add(child)
            return parent
        if "CLONE_FILES" in flags:
            table = parent.table
        else:
            table = self._table(set())
            origin = Origin("inherited", event, parent=parent.pid)
            for fd, s in parent.table.slots.items():
                self._hold(table, fd, Slot(s.file, s.cloexec, origin))
                s.file.refs += 1
                self._recount(s.file)
        table.users.add(child)
        signals = parent.signals if "CLONE_SIGHAND" in flags else parent.signals.copy()
        process = Process(child, parent.pid, table, [f"{parent.name}'s child"], signals,
                          command=parent.command, started=event)
        if "CLONE_VFORK" in flags:
            process.vfork_parent = parent.pid
        self._enter(process)
        self.change.added += tuple((child, fd) for fd in table.slots)
        self.change.touched = self.change.touched or any(
            s.thing.channel for s in table.slots.values())
        return process

    def exec(self, process: Process, event: Event, program: str, command: str,
             thread: int = 0) -> None:
        """A new program in the process: a table of its own, the close-on-exec
        descriptors gone, caught signals back to their default, other threads
        gone (the one that made the exec goes on as the leader)."""
        if process.table.users - {process.pid}:
            self.unshare(process)
        dropped = tuple(fd for fd, s in sorted(process.table.slots.items()) if s.cloexec)
        for fd in dropped:
            self.close(process, fd)
        self.change.dropped = dropped
        if not (process.first and process.execs == 0):  # not the start of the first program
            for slot in process.table.slots.values():
                slot.kept += (event,)
                slot.used = False
        for tid in process.threads:
            self._owner.pop(tid, None)
        process.threads = set()
        process.signals.actions = {s: a for s, a in process.signals.actions.items()
                                   if a == "ignore"}
        process.vfork_parent = None
        process.execs += 1
        if program and process.first and process.execs == 1:
            process.names = [program]  # before it, it was only the tracer's child
        elif program:
            process.names.append(program)
        process.command = command or process.command
        self.change.touched = self.change.touched or bool(dropped) or any(
            s.thing.channel for s in process.table.slots.values())

    def thread_ends(self, process: Process, tid: int) -> None:
        process.threads.discard(tid)
        self._owner.pop(tid, None)

    def ends(self, process: Process, event: Optional[Event]) -> None:
        """The process has ended: the kernel closes all it held, unless
        another process shares its table; an open it waited in is gone."""
        table = process.table
        table.users.discard(process.pid)
        self.unused += self.carried(process, event)
        if not table.users:
            for fd in sorted(table.slots):
                self.close(process, fd)
            self.change.dropped = tuple(fd for _, fd in self.change.removed)
        else:
            process.table = Table(dict(table.slots), set(), table.number)
        for tid in process.threads:
            self._owner.pop(tid, None)
        process.alive = False
        process.blocked = None
        process.ended = event
        process.vfork_parent = None
        for key, (made, pid) in list(self._waits.items()):
            if pid == process.pid:
                self.cancel(made)
                del self._waits[key]
                self.change.touched = True
