"""Each process's descriptor table and each pipe's state, followed from the
calls of a trace that change them: pipe2, a fork (the child starts with a
copy), dup2 and dup3, fcntl, openat, close, execve (the close-on-exec ones
go) and a process's end (the kernel closes all it held). Writes and reads
add to and take from what a pipe or FIFO holds.

Nothing here knows a scenario: the tables come from the events alone, and
every descriptor that a call names with -y is held against them, so that a
table which no longer matches the trace shows up as a problem.
"""

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from strace_log import Event

FORKS = ("vfork", "fork", "clone", "clone3")
STANDARD = {0: "standard input", 1: "standard output", 2: "standard error"}
# What a descriptor is, from the label -y gives it.
_TERMINAL = re.compile(r"^/dev/(pts/\d+|tty\w*|console)$")
_FD = re.compile(r"(?<![\w<])(\d+)<([^<>]*)>")
_QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?')


@dataclass(eq=False)
class Thing:
    """What descriptors refer to: a pipe, a FIFO, a file, a terminal."""

    key: str
    label: str  # what -y shows for it; "" until the trace has shown it
    kind: str  # "pipe", "fifo", "file", "directory", "terminal", "null" or "unknown"
    made: bool  # made or opened by the traced programs, not handed to them
    buffered: int = 0  # bytes written and not yet read, for a pipe or FIFO

    @property
    def channel(self) -> bool:
        return self.kind in ("pipe", "fifo")

    @property
    def name(self) -> str:
        """The name a reader knows it by."""
        if self.kind == "terminal":
            return "terminal"
        if self.kind == "null":
            return "/dev/null"
        if self.label.startswith("pipe:"):
            return "pipe " + self.label[5:] if self.made else "a pipe"
        if self.label:
            return self.label.rsplit("/", 1)[-1] or self.label
        return self.key


@dataclass(eq=False)
class Description:
    """An open file: what an open or pipe2 made. A dup or a fork shares it."""

    thing: Thing
    mode: str  # "read", "write", "both" or "path" (O_PATH: held, not open)


@dataclass
class Slot:
    description: Description
    cloexec: bool

    @property
    def thing(self) -> Thing:
        return self.description.thing

    @property
    def mode(self) -> str:
        return self.description.mode


@dataclass
class Process:
    pid: int
    who: str
    parent: Optional[int]
    slots: Dict[int, Slot]
    started_with: Tuple[int, ...]  # the descriptors it was started with
    shares_memory: bool = False  # a vfork child before its exec
    alive: bool = True
    execs: int = 0  # successful execs so far


# --- What the pictures and the check look at --------------------------------

@dataclass(frozen=True)
class SlotView:
    fd: int
    thing: str  # the Thing's key
    name: str  # what it refers to, as a reader says it
    mode: str
    cloexec: bool


@dataclass(frozen=True)
class TableView:
    pid: int
    who: str
    alive: bool
    slots: Tuple[SlotView, ...]

    def slot(self, fd: int) -> Optional[SlotView]:
        return next((s for s in self.slots if s.fd == fd), None)


@dataclass(frozen=True)
class ThingView:
    key: str
    name: str
    kind: str
    readers: int  # descriptors, in all processes, open for reading it
    writers: int
    buffered: int
    holders: Tuple[Tuple[str, int, str], ...]  # (who, descriptor, mode)

    def writing_processes(self) -> Tuple[str, ...]:
        return tuple(sorted({who for who, _, mode in self.holders if mode in ("write", "both")}))


@dataclass(frozen=True)
class Snapshot:
    tables: Tuple[TableView, ...]  # every process the trace has shown, in order of appearance
    things: Tuple[ThingView, ...]  # what the programs made or opened, not what they were given

    def table(self, who: str) -> Optional[TableView]:
        return next((t for t in self.tables if t.who == who), None)

    def thing(self, key: str) -> Optional[ThingView]:
        return next((t for t in self.things if t.key == key), None)


@dataclass
class Effect:
    """What one event did to the tables."""

    thing: Optional[Thing] = None  # the thing the call used, where it names one
    mode: str = ""  # how the call's descriptor held it
    fd: Optional[int] = None  # the descriptor it used
    before: Tuple[int, int, int] = (0, 0, 0)  # readers, writers, bytes of thing
    after: Tuple[int, int, int] = (0, 0, 0)
    changed: bool = False  # a made thing gained or lost a holder, or bytes
    dropped: Tuple[int, ...] = ()  # descriptors an exec or an end let go
    released: Tuple[Tuple[int, str], ...] = ()  # (descriptor, what) that it let go
    problems: List[str] = field(default_factory=list)


def _mode_of(flags: str) -> str:
    if "O_PATH" in flags:
        return "path"
    if "O_RDWR" in flags:
        return "both"
    return "write" if "O_WRONLY" in flags else "read"


def _kind_of_label(label: str) -> str:
    if label.startswith("pipe:"):
        return "pipe"
    if _TERMINAL.match(label):
        return "terminal"
    if label == "/dev/null":
        return "null"
    return "unknown"


def _kind_of_mode(st_mode: str) -> str:
    return {"S_IFIFO": "fifo", "S_IFREG": "file", "S_IFDIR": "directory",
            "S_IFCHR": "device"}.get(st_mode, "unknown")


def kinds(events: List[Event]) -> Dict[str, str]:
    """What each path is, as far as the trace tells: a FIFO that mknodat
    made, what a stat of it showed."""
    found: Dict[str, str] = {}
    for e in events:
        if e.kind != "call" or e.failed:
            continue
        if e.name == "mknodat":
            match = re.match(r'AT_FDCWD<([^>]*)>, "([^"]*)", (S_IF\w+)', e.args)
            if match:
                path = match[2] if match[2].startswith("/") else f"{match[1]}/{match[2]}"
                found[path] = _kind_of_mode(match[3])
        elif e.name in ("newfstatat", "fstat", "statx"):
            match = re.match(r'(\d+)<([^>]*)>, (?:"", )?\{st_mode=(S_IF\w+)', e.args)
            if match and not _TERMINAL.match(match[2]):
                found[match[2]] = _kind_of_mode(match[3])
    return found


def forks(events: List[Event]) -> Dict[int, Event]:
    """The fork that made each child, by the child's pid."""
    return {e.value: e for e in events
            if e.kind == "call" and e.name in FORKS and e.value and e.value > 0}


class Tables:
    """The tables as they stand, changed one event at a time."""

    def __init__(self, events: List[Event], roles: Dict[int, str],
                 given: Optional[Dict[int, Description]] = None):
        self.roles = roles
        self.forks = forks(events)
        self.kinds = kinds(events)
        self.processes: Dict[int, Process] = {}
        self.things: Dict[str, Thing] = {}
        # What the walkthrough hands every program it starts: /dev/null as
        # standard input, its terminal (or pipe) as output and error.
        given_in = Thing("standard input", "/dev/null", "null", made=False)
        given_out = Thing("standard output", "", "terminal", made=False)
        if given is not None:  # as an earlier pass over the same trace learnt them
            given_in.label, given_in.kind = given[0].thing.label, given[0].thing.kind
            given_out.label, given_out.kind = given[1].thing.label, given[1].thing.kind
        out = Description(given_out, "write")
        self.given = {0: Description(given_in, "read"), 1: out, 2: out}

    # --- looking -----------------------------------------------------------

    def _live_slots(self):
        for process in self.processes.values():
            if process.alive:
                for fd, slot in process.slots.items():
                    yield process, fd, slot

    def counts(self, thing: Optional[Thing]) -> Tuple[int, int, int]:
        if thing is None:
            return (0, 0, 0)
        readers = writers = 0
        for _, _, slot in self._live_slots():
            if slot.thing is thing:
                readers += slot.mode in ("read", "both")
                writers += slot.mode in ("write", "both")
        return (readers, writers, thing.buffered)

    def _holding(self):
        """Who holds which made thing how, and what each holds in bytes."""
        held = tuple(sorted((p.pid, fd, slot.thing.key, slot.mode, slot.cloexec)
                            for p, fd, slot in self._live_slots() if slot.thing.made))
        return held, tuple((t.key, t.buffered) for t in self.things.values() if t.made)

    def snapshot(self) -> Snapshot:
        tables = []
        for p in self.processes.values():
            views = tuple(SlotView(fd, s.thing.key, s.thing.name, s.mode, s.cloexec)
                          for fd, s in sorted(p.slots.items()))
            tables.append(TableView(p.pid, p.who, p.alive, views))
        things = []
        for t in self.things.values():
            if not t.made:
                continue
            readers, writers, buffered = self.counts(t)
            holders = tuple((p.who, fd, s.mode) for p, fd, s in self._live_slots() if s.thing is t)
            things.append(ThingView(t.key, t.name, t.kind, readers, writers, buffered, holders))
        return Snapshot(tuple(tables), tuple(things))

    # --- changing ----------------------------------------------------------

    def process(self, pid: int) -> Process:
        """The process, with the table it starts with where it is new: a
        copy of its parent's for a child, what it was given for the rest."""
        if pid not in self.processes:
            fork = self.forks.get(pid)
            parent = self.processes.get(fork.pid) if fork else None
            if parent is not None:
                slots = {fd: Slot(s.description, s.cloexec) for fd, s in parent.slots.items()}
                self.processes[pid] = Process(pid, self.roles.get(pid, str(pid)), parent.pid,
                                              slots, tuple(sorted(slots)),
                                              shares_memory=fork.name == "vfork")
            else:
                slots = {fd: Slot(d, False) for fd, d in self.given.items()}
                self.processes[pid] = Process(pid, self.roles.get(pid, str(pid)), None, slots,
                                              tuple(sorted(slots)))
        return self.processes[pid]

    def _thing(self, label: str) -> Thing:
        if label not in self.things:
            kind = _kind_of_label(label)
            if kind == "unknown":
                kind = self.kinds.get(label, "unknown")
            self.things[label] = Thing(label, label, kind, made=True)
        return self.things[label]

    def _release(self, process: Process, fd: int) -> Tuple[int, str]:
        """Lets go of a descriptor; says what of the made things it held."""
        slot = process.slots.pop(fd)
        thing = slot.thing
        # A pipe's bytes go with the last descriptor that had it open.
        if thing.channel and not any(s.thing is thing and s.mode != "path"
                                     for _, _, s in self._live_slots()):
            thing.buffered = 0
        return fd, end_words(slot.mode, thing) if thing.made else ""

    def _agrees(self, process: Process, event: Event, effect: Effect) -> None:
        """Holds each descriptor the call names against the table."""
        args = _QUOTED.sub('""', event.args)
        if event.name == "pipe2":
            return
        for number, label in _FD.findall(args):
            fd = int(number)
            slot = process.slots.get(fd)
            if slot is None:
                effect.problems.append(
                    f"{process.who}'s {fd} is {label} in the trace, closed in the tables "
                    f"(line {event.line})")
                continue
            thing = slot.thing
            if not thing.label:
                thing.label = label  # what it was given shows itself
                thing.kind = _kind_of_label(label)
                if thing.kind == "unknown":
                    thing.kind = self.kinds.get(label, "unknown")
            elif thing.label != label:
                effect.problems.append(
                    f"{process.who}'s {fd} is {label} in the trace, {thing.label} in the tables "
                    f"(line {event.line})")

    def apply(self, event: Event, fork_only: bool = False) -> Effect:
        """Changes the tables as the event did. `fork_only`: the row where a
        fork that waited began; the child exists from there on."""
        process = self.process(event.pid)
        effect = Effect()
        if fork_only:
            if event.name in FORKS and event.value and event.value > 0:
                before = self._holding()
                self.process(event.value)
                effect.changed = before != self._holding()
            return effect
        before = self._holding()
        if event.kind == "call":
            self._agrees(process, event, effect)
            fd = _first_fd(event)
            slot = process.slots.get(fd) if fd is not None else None
            if slot is not None:
                effect.thing, effect.mode, effect.fd = slot.thing, slot.mode, fd
            self._call(process, event, effect)
        elif event.kind in ("exited", "killed"):
            effect.released = tuple(self._release(process, fd) for fd in sorted(process.slots))
            effect.dropped = tuple(fd for fd, _ in effect.released)
            process.alive = False
        effect.changed = before != self._holding()
        if effect.thing is not None:
            effect.after = self.counts(effect.thing)
        return effect

    def _call(self, process: Process, e: Event, effect: Effect) -> None:
        thing = effect.thing
        effect.before = self.counts(thing)
        if e.name == "close":
            # Linux lets go of the descriptor even where close reports EINTR or EIO.
            if effect.fd in process.slots and e.errno != "EBADF":
                effect.released = (self._release(process, effect.fd),)
            return
        if e.failed:
            return
        if e.name == "pipe2":
            match = re.match(r"\[(\d+)<([^>]*)>, (\d+)<", e.args)
            if match:
                pipe = self._thing(match[2])
                cloexec = "O_CLOEXEC" in e.args.split("]", 1)[-1]
                process.slots[int(match[1])] = Slot(Description(pipe, "read"), cloexec)
                process.slots[int(match[3])] = Slot(Description(pipe, "write"), cloexec)
                effect.thing, effect.before = pipe, (0, 0, 0)
        elif e.name in ("dup2", "dup3") and slot_of(process, effect.fd) and e.value is not None:
            if e.value != effect.fd:
                if e.value in process.slots:
                    effect.released = (self._release(process, e.value),)
                process.slots[e.value] = Slot(process.slots[effect.fd].description,
                                              e.name == "dup3" and "O_CLOEXEC" in e.args)
        elif e.name == "fcntl" and slot_of(process, effect.fd):
            if "F_DUPFD" in e.args and e.value is not None:
                process.slots[e.value] = Slot(process.slots[effect.fd].description,
                                              "F_DUPFD_CLOEXEC" in e.args)
            elif "F_SETFD" in e.args:
                process.slots[effect.fd].cloexec = "FD_CLOEXEC" in e.args
        elif e.name in ("openat", "open") and e.value is not None and e.value >= 0:
            opened = self._thing(e.label)
            match = re.search(r'"(?:[^"\\]|\\.)*", ([A-Z_|]+)', e.args)
            flags = match[1] if match else ""
            effect.before = self.counts(opened)
            if e.value in process.slots:
                effect.problems.append(f"{process.who} opened {e.value}, which the tables have "
                                       f"open already (line {e.line})")
            process.slots[e.value] = Slot(Description(opened, _mode_of(flags)),
                                          "O_CLOEXEC" in flags)
            effect.thing, effect.mode, effect.fd = opened, _mode_of(flags), e.value
        elif e.name == "execve":
            effect.dropped = tuple(fd for fd, s in sorted(process.slots.items()) if s.cloexec)
            effect.released = tuple(self._release(process, fd) for fd in effect.dropped)
            process.shares_memory = False
            process.execs += 1
        elif e.name in ("write", "writev") and thing is not None and thing.channel:
            thing.buffered += max(0, e.value or 0)
        elif e.name in ("read", "readv") and thing is not None and thing.channel:
            thing.buffered = max(0, thing.buffered - max(0, e.value or 0))


def end_words(mode: str, thing: Thing) -> str:
    """What a descriptor holds, as a reader says it: "the writing end of the
    pipe", "my_pipe, open for reading", "an O_PATH hold on my_pipe"."""
    if mode == "path":
        return f"an O_PATH hold on {thing.name}"
    if thing.kind == "pipe" and thing.made:
        return {"read": "the reading end of the pipe",
                "write": "the writing end of the pipe"}.get(mode, "the pipe")
    how = {"read": "reading", "write": "writing", "both": "reading and writing"}.get(mode, "")
    return f"{thing.name}, open for {how}" if how and thing.made else thing.name


def words(view: SlotView, snapshot: Snapshot) -> str:
    """A slot of a table as a reader says it."""
    thing = snapshot.thing(view.thing)
    if thing is None:
        return view.name
    return end_words(view.mode, Thing(thing.key, thing.key, thing.kind, made=True))


def slot_of(process: Process, fd: Optional[int]) -> Optional[Slot]:
    return process.slots.get(fd) if fd is not None else None


def _first_fd(event: Event) -> Optional[int]:
    """The descriptor a call works on: its first argument, where that is one
    (-y labels every open descriptor)."""
    match = re.match(r"(\d+)<", event.args)
    return int(match[1]) if match else None
