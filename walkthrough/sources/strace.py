"""The trace as a source of the model: each event of a trace told to the
model, as the kernel carried it out. A call may be told in two steps,
where it begins and where it returns (a fork's child exists from its
begin, a close lets go as it begins, an open of a FIFO is a reader or a
writer already while it waits), or in one.

Nothing here knows a program: the tables come from the calls alone, and
every descriptor a call names with -y is held against them. A descriptor
the trace never showed being made is taken in as one "from before the
trace", and said so: the model never guesses where it came from."""

import re
from typing import Dict, Iterable, List, Optional, Tuple

from ..events import calls
from . import returns
from .timing import WAIT_SECONDS, Timing  # noqa: F401 (the rows' measure of a wait)
from ..events.calls import (Event, FORKS, OPENS, READS, WAITS, WRITES, clone_flags, joined,
                            kind_of_label, kind_of_mode, mode_of, open_flags, path_of)
from ..model.model import Effect, Model, OpenFile, Origin, Process, Thing

LEARN_WITHIN = 5000  # events, that the first pass looks at for what was given
_PROC_FD = re.compile(r"/(?:proc/(self|thread-self|\d+)/fd|dev/fd)/(\d+)$")
_STANDARD_PATHS = ("/dev/stdin", "/dev/stdout", "/dev/stderr")
_MODE = re.compile(r"(S_IF\w+)")
# What a process was given, by descriptor: (label, mode, the lower
# descriptor it shares one open file with, or None).
Given = Dict[int, Tuple[str, str, Optional[int]]]

def kinds(events: Iterable[Event]) -> Dict[str, str]:
    """What each path is, as far as the whole trace tells: a FIFO that
    mknodat made, what a stat of it showed. (Used to know that an open
    will wait before it has returned; the notes say only what is known.)"""
    found: Dict[str, str] = {}
    for e in events:
        if e.kind != "call" or not ("S_IFIFO" in e.args or "S_IFDIR" in e.args or
                                    "S_IFCHR" in e.args) or e.failed or not e.returned:
            continue
        if e.name in ("mknodat", "mknod"):
            folder, path = path_of(e)
            kind = _MODE.search(e.arg(2 if e.name == "mknodat" else 1))
            if path and kind:
                found[joined(folder, path)] = kind_of_mode(kind[1])
        elif e.name in ("newfstatat", "fstat", "statx", "stat", "lstat", "fstatat64"):
            kind = calls.STAT_MODE.search(e.args)
            if not kind:
                continue
            number, label = calls.fd(e.arg(0))
            folder, path = path_of(e)
            if e.name == "fstat" or (number is not None and path == ""):
                if label.startswith("/"):
                    found[label] = kind_of_mode(kind[1])
            elif path:
                found[joined(folder, path)] = kind_of_mode(kind[1])
    return found


class Source(Timing):
    """Tells the model each event of one trace."""

    def __init__(self, model: Model, events: List[Event], given: Optional[Given] = None,
                 known: Optional[Dict[str, str]] = None,
                 shown: Optional[Dict[str, str]] = None):
        """`known`: what paths are, from outside the trace; `shown`: what
        the trace itself shows them to be, where kinds() was asked already."""
        self.model = model
        self.kinds = dict(known or {})
        self.kinds.update(kinds(events) if shown is None else shown)
        # The forks that made each pid, in the order of the trace: a pid
        # used again is the next one's child.
        self._forks: Dict[int, List[Event]] = {}
        for e in events:
            if e.kind == "call" and e.name in FORKS and (e.value or 0) > 0:
                self._forks.setdefault(e.value, []).append(e)
        self._children: Dict[int, Process] = {}  # id(fork) -> the child it made
        self._pushed: set = set()  # the writes that began waiting for room
        self.current: Optional[Process] = None  # the process of the event told last
        self.given = self._given(given)

    def _given(self, given: Optional[Given]) -> Dict[int, OpenFile]:
        """The open files the first processes hold, one each unless told
        that two descriptors share one."""
        if given is None:
            given = {0: ("", "read", None), 1: ("", "write", None), 2: ("", "write", None)}
        out: Dict[int, OpenFile] = {}
        for fd, what in sorted(given.items()):
            label, mode = what[0], what[1]
            shares = what[2] if len(what) > 2 else None
            if shares is not None and shares in out:
                out[fd] = out[shares]
                continue
            key = label if label else f"given {fd}"
            thing = self.model.thing(label, kind_of_label(label, self.kinds) if label
                                     else "unknown", made=False, key=key)
            out[fd] = self.model.open(thing, mode)
        return out

    def given_labels(self) -> Given:
        """What was given, with each label the trace has shown so far."""
        out: Given = {}
        firsts: Dict[int, int] = {}
        for fd, made in sorted(self.given.items()):
            shares = firsts.get(id(made))
            out[fd] = (made.thing.label, made.mode, shares)
            firsts.setdefault(id(made), fd)
        return out

    # --- steps -------------------------------------------------------------------

    def begin(self, event: Event) -> Effect:
        """What happens as a call that waits begins: it is the call its
        process is in, until it returns."""
        self.model.begin()
        self._begin(event, waits=True)
        self.current.blocked = event if event.kind == "call" else None
        return self.model.finish()

    def end(self, event: Event) -> Effect:
        """What happens as a call returns, a signal comes, a process ends."""
        self.model.begin()
        self._end(event, alone=True)
        return self.model.finish()

    def apply(self, event: Event) -> Effect:
        """Both steps of an event at once, as one row shows them."""
        self.model.begin()
        if event.kind == "call" and event.name not in returns.TOLD and \
                not event.label and "<" not in event.args:
            # Most calls of a large run (mmap, brk, futex...): they name no
            # descriptor and change none; only the process is of note.
            process = self.current = self.process_of(event)
            process.blocked = event if event.pending else None
            return self.model.finish()
        self._begin(event, waits=False)
        self._end(event, alone=False, process=self.current)
        return self.model.finish()

    def stop(self) -> Effect:
        """The trace has ended: what a call still waiting then tells."""
        self.model.begin()
        for process in self.model.ordered():
            call = process.blocked
            if process.alive and call is not None and call.name in WRITES and \
                    id(call) in self._pushed:
                slot = process.table.slots.get(calls.first_fd(call))
                if slot is not None:
                    self.model.still_pushing(slot.file, id(call))
        return self.model.finish()

    def pushed(self, event: Event) -> bool:
        """The write began waiting for room, and put bytes in as it went."""
        return id(event) in self._pushed

    # --- processes -------------------------------------------------------------------

    def process_of(self, event: Event) -> Process:
        """The process the event is of: the next one under its pid where the
        last has ended, or one whose start the trace does not show."""
        pid = event.tid or event.pid
        found = self.model.process(pid)
        if found is not None and (found.alive or not self._forks.get(pid)):
            return found
        fork = self._next_fork(pid)
        if fork is not None:
            parent = self.model.process(fork.pid)
            if parent is not None and parent.alive:
                return self._child(parent, fork)
        if found is not None:
            return found
        return self.model.start(pid, [(fd, f, False) for fd, f in self.given.items()], event)

    def _next_fork(self, pid: int) -> Optional[Event]:
        forks = self._forks.get(pid) or []
        return next((f for f in forks if id(f) not in self._children), None)

    def _child(self, parent: Process, fork: Event) -> Process:
        made = self._children.get(id(fork))
        if made is not None:
            return made
        child = self.model.fork(parent, fork.value, clone_flags(fork), fork)
        self._children[id(fork)] = child
        return child

    # --- begins ------------------------------------------------------------------------

    def _begin(self, event: Event, waits: bool) -> None:
        """`waits`: the call waits, and returns on a row of its own."""
        process = self.current = self.process_of(event)
        if event.kind != "call":
            return
        process.blocked = event if event.pending else None
        self._agrees(process, event)
        effect = self.model.change
        effect.before = self.model.counts(effect.thing)
        name = event.name
        if name in FORKS and (event.value or 0) > 0 and not event.failed:
            if id(event) not in self._children and self._next_fork(event.value) is event:
                self._child(process, event)
        elif name == "close":
            # Linux lets go of the descriptor even where close reports EINTR or EIO.
            if effect.fd is not None and event.errno != "EBADF":
                if self.model.close(process, effect.fd) is None:
                    self.model.unknown(process, f"closes {effect.fd}, which it was never "
                                       "seen to get")
        elif name == "close_range" and not event.failed and not event.pending:
            self._close_range(process, event)
        elif name in WRITES and waits and effect.file is not None and effect.thing.channel:
            # What fits goes in as the write begins; the rest as room comes.
            asked = calls.asked_to_write(event)
            if asked is not None:
                self.model.push(effect.file, id(event), asked)
                self._pushed.add(id(event))
        elif name in OPENS and (not event.failed or event.pending or event.interrupted):
            self._open_begins(process, event)

    _INPUTS_ONLY = {"pidfd_getfd": 1, "recvmsg": 1, "recvmmsg": 1, "recvfrom": 1, "read": 1,
                    "pread64": 1, "readv": 1, "clone": 0, "clone3": 0, "pipe": 0, "pipe2": 0,
                    "socketpair": 0}

    def _agrees(self, process: Process, event: Event) -> None:
        """Holds each descriptor the call names against the table; takes in
        what was given or from before the trace, as it shows itself; and
        marks each as used. What a call gives back (a received descriptor,
        a pidfd, the ends of a new pipe) is not among them, nor another
        process's descriptor that pidfd_getfd names."""
        effect = self.model.change
        slots = process.table.slots
        first = calls.first_fd(event)
        upto = self._INPUTS_ONLY.get(event.name)
        args = event.args if upto is None else ", ".join(event.argv[:upto])
        named = calls.fds_in(args) if "<" in args else []
        if first is not None and first not in [n for n, _ in named]:
            named.insert(0, (first, ""))
        for number, label in named:
            slot = slots.get(number)
            if slot is None:
                if not label or label.startswith("/proc/") and event.name in OPENS:
                    continue
                if self.model.strict:
                    self.model.problem(f"{process.name}'s {number} is {label} in the trace, "
                                       f"closed in the tables (line {event.line})")
                thing = self.model.thing(label, kind_of_label(label, self.kinds), made=False)
                made = self.model.open(thing, "both")
                self.model.unknown(process, f"{number} ({label}) came from before the trace")
                self.model.install(process, number, made, False, Origin("before", event))
                slot = slots[number]
            thing = slot.thing
            if label and not thing.label:
                self.model.learn(thing, label, kind_of_label(label, self.kinds))
            elif label and thing.label and label.startswith(thing.label + " (") and \
                    label.endswith(")"):
                self.model.relabel(thing, label)  # its path is gone: "(deleted)"
            elif label and thing.label != label and not (
                    thing.kind == "socketpair" and label in thing.ends):
                self.model.problem(f"{process.name}'s {number} is {label} in the trace, "
                                   f"{thing.label} in the tables (line {event.line})")
            slot.used = True
            if thing.channel:
                effect.touched = True
            if number == first:
                effect.thing, effect.mode, effect.fd, effect.file = \
                    thing, slot.mode, number, slot.file

    def _close_range(self, process: Process, event: Event) -> None:
        low = int(event.arg(0), 0) if event.arg(0).isdigit() else 0
        high_text = event.arg(1)
        high = (1 << 32) - 1 if high_text.startswith("~") else int(high_text, 0) \
            if high_text[:1].isdigit() else (1 << 32) - 1
        how = calls.flags(event.arg(2))
        if "CLOSE_RANGE_UNSHARE" in how:
            self.model.unshare(process)
        for fd in sorted(fd for fd in process.table.slots if low <= fd <= high):
            slot = process.table.slots[fd]
            slot.used = True
            if slot.thing.channel:
                self.model.change.touched = True
            if "CLOSE_RANGE_CLOEXEC" in how:
                self.model.set_cloexec(process, fd, True)
            else:
                self.model.close(process, fd)

    def _open_begins(self, process: Process, event: Event) -> None:
        """An open of a FIFO that can wait counts as soon as it begins."""
        how = open_flags(event)
        mode = mode_of(how)
        if mode in ("path", "both") or "O_NONBLOCK" in how:
            return
        thing = self.open_target(process, event)
        if thing is None or thing.kind not in ("fifo", "pipe"):
            return
        effect = self.model.change
        effect.thing, effect.mode = thing, mode
        effect.before = self.model.counts(thing)
        made = self.model.open(thing, mode, waiting=True)
        process.blocked = event
        self.model.wait_open(process.pid, id(event), made)
        effect.touched = True

    def open_target(self, process: Process, event: Event) -> Optional[Thing]:
        """What an open will reach, from its arguments alone, as it begins."""
        folder, path = path_of(event)
        through = _PROC_FD.search(path) if path.startswith(("/proc/", "/dev/fd/")) else None
        if through:
            who = process if through[1] in (None, "self", "thread-self") else \
                self.model.process(int(through[1]))
            slot = who.table.slots.get(int(through[2])) if who is not None else None
            if slot is not None:
                slot.used = True  # a program given /dev/fd/63 uses it by opening it
            return slot.thing if slot is not None else None
        if path in _STANDARD_PATHS:
            slot = process.table.slots.get(_STANDARD_PATHS.index(path))
            return slot.thing if slot is not None else None
        full = event.label or joined(folder, path)
        thing = self.model.things.get(full)
        if thing is None and self.kinds.get(full) == "fifo":
            thing = self.model.thing(full, "fifo")
        return thing

    # --- returns -------------------------------------------------------------------------

    def _end(self, event: Event, alone: bool, process: Optional[Process] = None) -> None:
        """`process`: the event's, where its beginning has found it already."""
        process = self.current = process or self.process_of(event)
        effect = self.model.change
        if event.kind == "call":
            fd = calls.first_fd(event)
            slot = process.table.slots.get(fd) if fd is not None else None
            if slot is not None and (alone or effect.thing is None):
                effect.thing, effect.mode, effect.fd, effect.file = \
                    slot.thing, slot.mode, fd, slot.file
                effect.touched = effect.touched or slot.thing.channel
                effect.before = self.model.counts(effect.thing)
            elif alone:
                effect.before = self.model.counts(effect.thing)
            if not event.pending:
                returns.returned(self, process, event)
            process.blocked = event if event.pending else None
        elif event.kind in ("exited", "killed"):
            if event.pid != process.pid:  # a thread of it
                self.model.thread_ends(process, event.pid)
                return
            self.model.ends(process, event)
        elif event.kind == "detached":
            process.lost = True
            process.blocked = None
        elif event.kind == "superseded":
            # Another thread's exec ended this one; the process goes on
            # under the leader's pid, as the exec's return shows.
            process.blocked = None

def learn_given(events: List[Event], given: Optional[Given] = None,
                known: Optional[Dict[str, str]] = None,
                shown: Optional[Dict[str, str]] = None) -> Given:
    """What the first processes were given, as the calls that name it show,
    maybe late: a first pass over the trace, for every row of the second."""
    source = Source(Model(), events, given, known, shown)
    # A program names its output within its first calls, or not at all: the
    # first pass looks no further.
    for event in events[:LEARN_WITHIN]:
        if all(label for label, _, _ in source.given_labels().values()):
            break
        source.apply(event)
    return source.given_labels()

